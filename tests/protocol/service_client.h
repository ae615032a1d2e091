// A client of the file service that knows the service's messages only from
// docs/protocol.md: the message head's offsets and widths, the fixed values
// and the listing entry's layout, read from the document's tables.  It talks
// to a real FileService on a scratch mailbox, so a table that puts a field
// elsewhere than the service reads it fails the requests built from it.
#ifndef TQ_TESTS_PROTOCOL_SERVICE_CLIENT_H_
#define TQ_TESTS_PROTOCOL_SERVICE_CLIENT_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "tqnetd/file_service/file_service.h"

namespace tq::protocol_doc {

using Bytes = std::vector<uint8_t>;

// A field of a layout table: where it lies and how wide it is (0 for a
// width that is counted, such as the data).
struct Place {
  size_t offset = 0;
  size_t width = 0;
};
// The rows of a layout table by their "Field" cell.
std::map<std::string, Place> LayoutOf(const char* heading);
// A value of the table "Fixed values".
uint64_t FixedValue(const std::string& name);

// A number stored little-endian in the place, and read back.
void PutAt(Bytes& bytes, const Place& place, uint64_t value);
uint64_t GetAt(const Bytes& bytes, const Place& place, size_t base = 0);

class ServiceClient {
 public:
  explicit ServiceClient(station::FileServiceSettings settings = {});
  bool ok() const { return service_ != nullptr; }
  const std::filesystem::path& mailbox() const { return mailbox_; }
  // The mailbox path and a last part, as tqpost spells names.
  std::string InMailbox(const std::string& last) const { return mailbox_.string() + "\\" + last; }

  // A request built from the document's head; the reply the service gave
  // (empty when it gave none).
  Bytes Request(uint64_t command, uint64_t count, uint64_t position, const std::string& name, uint64_t flags,
                uint64_t permission = 0, const Bytes& data = {}, uint64_t origin = 0);
  Bytes List(uint64_t position, uint64_t count);
  Bytes Write(const std::string& last, uint64_t position, const Bytes& data);
  // The reply's field by the document's head.
  uint64_t Field(const Bytes& reply, const char* name) const { return GetAt(reply, head_.at(name)); }
  const std::map<std::string, Place>& head() const { return head_; }

  station::FileService& service() { return *service_; }

 private:
  testing::ScratchDir scratch_;
  std::filesystem::path mailbox_;
  std::map<std::string, Place> head_;
  std::unique_ptr<station::FileService> service_;
};

}  // namespace tq::protocol_doc

#endif  // TQ_TESTS_PROTOCOL_SERVICE_CLIENT_H_
