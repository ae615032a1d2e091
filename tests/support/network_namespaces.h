// Network namespaces for tests of several hosts on one machine: each host a
// namespace of its own, joined by veth pairs (and bridges, themselves in a
// namespace of their own), with addresses set inside the namespaces only,
// so the machine's own network is never touched.
//
// The namespaces of one run are named PREFIX PID "-" SUFFIX; they are
// removed when the set goes (in the reverse order of making), and those of
// runs whose process is gone are removed when a set of the same prefix is
// made.  Needs root and iproute2's `ip netns`.
#ifndef TQ_TESTS_SUPPORT_NETWORK_NAMESPACES_H_
#define TQ_TESTS_SUPPORT_NETWORK_NAMESPACES_H_

#include <string>
#include <vector>

namespace tq::testing {

class NetworkNamespaces {
 public:
  // prefix: "tqfault-" and the like, one per test program.
  explicit NetworkNamespaces(std::string prefix);
  ~NetworkNamespaces();
  NetworkNamespaces(const NetworkNamespaces&) = delete;
  NetworkNamespaces& operator=(const NetworkNamespaces&) = delete;

  // Why namespaces cannot be made here ("" when they can, as far as can be
  // told before trying): for GTEST_SKIP.
  static std::string Unavailable();

  // The name of the namespace with this suffix, and its path for setns.
  std::string Name(const std::string& suffix) const { return base_ + suffix; }
  static std::string Path(const std::string& name) { return "/var/run/netns/" + name; }

  // Makes a namespace with its loopback up; false when it cannot be made.
  bool Add(const std::string& suffix);
  // A veth pair: `link_a` in namespace `a`, its peer `link_b` in `b`.
  bool Veth(const std::string& a, const std::string& link_a, const std::string& b, const std::string& link_b);
  // A bridge in namespace `ns`, up.
  bool Bridge(const std::string& ns, const std::string& bridge);
  // A link of namespace `ns` made a port of its bridge, up.
  bool Enslave(const std::string& ns, const std::string& link, const std::string& bridge);
  // A link up, with an address ("198.18.0.1/24") when given.
  bool Up(const std::string& ns, const std::string& link, const std::string& address = "");

  // Whether a namespace of that name is there.
  static bool Exists(const std::string& name);
  // Removes every namespace of this set.
  void RemoveAll();

 private:
  std::string prefix_;
  std::string base_;
  std::vector<std::string> made_;
};

}  // namespace tq::testing

#endif  // TQ_TESTS_SUPPORT_NETWORK_NAMESPACES_H_
