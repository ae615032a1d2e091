/*
 * Builds file service requests from the tables of docs/protocol.md and reads fields back through
 * the same places. LayoutOf turns the head table into places once, at construction; Request puts
 * its arguments there, hands the bytes to the FileService and returns its answer. List and Write
 * go through Request and look up their commands and flags with FixedValue on each call.
 */
#include "tests/protocol/service_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/protocol/protocol_doc.h"
#include "wire/packet_header.h"

namespace tq::protocol_doc {

std::map<std::string, Place> LayoutOf(const char* heading) {
  std::map<std::string, Place> layout;
  const Table table = TableUnder(heading);
  for (size_t row = 0; row < table.size(); ++row) {
    Place place;
    place.offset = size_t(Integer(table.Cell(row, "Offset")).value_or(0));
    const std::string width = table.Cell(row, "Width");
    // A width cell with no number in it means a counted field and gives 0; it must not reach
    // Integer, which would fail the test.
    place.width = Numbers(width).empty() ? 0 : size_t(Integer(width).value_or(0));
    layout[table.Cell(row, "Field")] = place;
  }
  return layout;
}

uint64_t FixedValue(const std::string& name) {
  const Table table = TableUnder("Fixed values");
  for (size_t row = 0; row < table.size(); ++row) {
    if (table.Cell(row, "Value") == name) return Integer(table.Cell(row, "Number")).value_or(0);
  }
  ADD_FAILURE() << "no fixed value \"" << name << "\" in docs/protocol.md";
  return 0;
}

// Lowest byte first: 0x0102 in a place of width 2 is stored as 02 01, and bits above the width are
// dropped. A place that runs past the end leaves the bytes untouched.
void PutAt(Bytes& bytes, const Place& place, uint64_t value) {
  if (place.offset + place.width > bytes.size()) {
    ADD_FAILURE() << "a field at " << place.offset << " of width " << place.width << " past the message";
    return;
  }
  for (size_t i = 0; i < place.width; ++i) bytes[place.offset + i] = uint8_t(value >> (8 * i));
}

uint64_t GetAt(const Bytes& bytes, const Place& place, size_t base) {
  if (base + place.offset + place.width > bytes.size()) {
    ADD_FAILURE() << "a field at " << base + place.offset << " of width " << place.width << " past the message";
    // All ones, so that a caller comparing the result with a small expected value fails too
    // instead of matching a 0.
    return ~uint64_t{0};
  }
  uint64_t value = 0;
  for (size_t i = 0; i < place.width && i < 8; ++i) value |= uint64_t(bytes[base + place.offset + i]) << (8 * i);
  return value;
}

ServiceClient::ServiceClient(station::FileServiceSettings settings) : head_(LayoutOf("The message head")) {
  // service_ stays null here and ok() is false; Request uses service_ unchecked, so a test has to
  // ask ok() first.
  if (!scratch_.Made()) return;
  mailbox_ = std::filesystem::path(scratch_.path()) / "pc01";
  std::filesystem::create_directory(mailbox_);
  service_ = std::make_unique<station::FileService>(mailbox_.string(), std::move(settings));
}

Bytes ServiceClient::Request(uint64_t command, uint64_t count, uint64_t position, const std::string& name,
                             uint64_t flags, uint64_t permission, const Bytes& data, uint64_t origin) {
  const Place data_place = head_.at("data");
  Bytes message(data_place.offset + data.size(), 0);
  PutAt(message, head_.at("command"), command);
  PutAt(message, head_.at("count"), count);
  PutAt(message, head_.at("origin"), origin);
  PutAt(message, head_.at("position"), position);
  const Place name_place = head_.at("name");
  // Strictly shorter than the field, so at least one of the zeros the message was filled with ends
  // the name.
  if (name.size() < name_place.width && name_place.offset + name_place.width <= message.size()) {
    std::memcpy(&message[name_place.offset], name.data(), name.size());
  } else {
    ADD_FAILURE() << "the name " << name << " does not fit the name field";
  }
  PutAt(message, head_.at("flags"), flags);
  PutAt(message, head_.at("permission"), permission);
  std::copy(data.begin(), data.end(), message.begin() + std::ptrdiff_t(data_place.offset));
  // The filler is not zero, so reply bytes the service counts but does not write show up as 0xEE.
  Bytes reply(kMaxMessage, 0xEE);
  const size_t length = service_->Handle("PY01", message.data(), message.size(), reply.data(), reply.size());
  reply.resize(length);
  return reply;
}

Bytes ServiceClient::List(uint64_t position, uint64_t count) {
  return Request(FixedValue("list directory command"), count, position, InMailbox("MLBOXFIL.*"),
                 FixedValue("attribute mask of a listing"));
}

Bytes ServiceClient::Write(const std::string& last, uint64_t position, const Bytes& data) {
  return Request(FixedValue("write block command"), data.size(), position, InMailbox(last),
                 FixedValue("open flags of a write"), FixedValue("permission of a write"), data);
}

}  // namespace tq::protocol_doc
