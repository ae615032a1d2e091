// The station's device: a Unix-domain SOCK_SEQPACKET socket through which
// the programs of this machine reach their LAN driver (wire/
// device_frames.h has the frames).  It keeps the clients, their sessions
// and the socket registrations.
#ifndef TQ_TQNETD_DEVICE_SERVER_H_
#define TQ_TQNETD_DEVICE_SERVER_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"
#include "tqnetd/operator/operator_frames.h"
#include "wire/device_frames.h"
#include "tqnetd/options.h"
#include "wire/seal/lan_key.h"
#include "wire/station_datagram.h"

namespace tq::station {

// Where the packets that clients send go.
class PacketRouter {
 public:
  virtual ~PacketRouter() = default;
  // A packet from a client of this station: tqnet::kAccepted when taken.
  virtual int16_t Route(const tqnet::Packet& packet) = 0;
};

struct DeviceSettings {
  std::string path;
  std::string station;
  uint16_t state = 1;
  uint16_t tick_ms = 55;
  // With a LAN key every session gets, with its hello reply, a UDP socket
  // of its own bound to the station's listen address (any port), the key,
  // the peers, the faults (the seed plus the session's id) and the station's
  // sequence page (sequence_fd), and sends and takes its datagrams itself.
  const tqnet::LanKey* key = nullptr;
  sockaddr_storage listen_address{};
  socklen_t listen_length = 0;
  std::vector<Peer> peers;
  FaultSettings faults;
  uint64_t fault_seed = 0;
  int sequence_fd = -1;
};

class DeviceServer {
 public:
  explicit DeviceServer(PacketRouter& router);
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // Makes the socket (its directory 0700 when missing) and listens under
  // a temporary name; Publish renames it into place, so that the path
  // appears at once, complete, and only when the daemon has said it is
  // ready.  False with a reason.
  bool Open(const DeviceSettings& settings, std::string& error);
  bool Publish(std::string& error);
  // Ends every client and removes the socket, when it is still ours.
  void Close();

  int listen_fd() const { return listen_.get(); }
  // Every client accepted from now on is added to the epoll set `epoll`,
  // its data `tag` plus its descriptor; it leaves the set as its
  // descriptor is closed.
  void WatchClientsIn(int epoll, uint64_t tag);
  // The clients' sockets into fds, which keeps its room from call to call.
  void ClientFds(std::vector<int>& fds) const;
  void Accept();
  void Serve(int client_fd);

  // Lets go the connections that have been neither a session nor attached
  // to one for tqnet::kHelloSeconds; and the milliseconds until the next
  // one is due (-1: none waits), for the event loop's wait.
  void LetGoLate();
  int MsUntilLetGo() const;

  // kMalformed: longer than any station carries, or its message missing.
  enum class Delivery { kDelivered, kUnbound, kBusy, kMalformed };
  // Hands a packet that arrived for this station to the client that
  // registered its destination socket.
  Delivery Deliver(const tqnet::Packet& packet);

  // The operator's requests (tqnetd/operator/operator_frames.h) go to desk; without
  // one they end the connection as unknown frames.
  void SetDesk(OperatorDesk* desk) { desk_ = desk; }
  size_t Sessions() const { return Count(true); }

 private:
  struct Client;
  struct Binding {
    std::string socket;
    Client* owner;
  };

  Client* Find(int fd);
  Client* SessionFor(Client& asker, uint32_t session_id);
  void Drop(Client& client, const char* why);
  // Tells the client why, then drops it.
  void Refuse(Client& client, uint16_t reason);
  size_t Count(bool sessions) const;  // sessions, or connections waiting
  void Hello(Client& client);
  bool PutSealing(tqnet::Frame& reply, uint32_t session_id);
  void Attach(Client& client, const uint8_t* payload, size_t size);
  void Status(Client& client);
  void Command(Client& client, const uint8_t* payload, size_t size);
  int16_t Register(Client& asker, uint32_t session_id, const std::string& socket);
  int16_t Remove(Client& asker, uint32_t session_id, const std::string& socket);
  bool SendResult(Client& client, int16_t result);

  PacketRouter& router_;
  OperatorDesk* desk_ = nullptr;
  DeviceSettings settings_;
  FileDescriptor listen_;
  int client_set_ = -1;
  uint64_t client_tag_ = 0;
  std::string temporary_path_;
  ino_t socket_inode_ = 0;
  uint32_t next_session_ = 1;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<Binding> bindings_;
};

}  // namespace tq::station

#endif  // TQ_TQNETD_DEVICE_SERVER_H_
