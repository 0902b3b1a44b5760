#pragma once
// Keeps a connection string's password out of error messages. libpq's own messages quote parts
// of the string it could not use, and a password with an unencoded '@', '/' or '%' splits where
// the user did not mean it to: the host name then begins with the password's tail. So every
// form the password may take is looked for: as libpq read it, as written (raw and
// percent-decoded, up to the last '@' of a URI's user part) and, when the string does not parse,
// everything after "password=". Thread-safe after construction.

#include <set>
#include <string>
#include <vector>

namespace vantorel::postgres {

class Redactor {
 public:
  explicit Redactor(const std::string& conn_str);
  // `text` with every trace of the password replaced by "****": each whole form of it, each
  // double-quoted part that shares a piece with it, and each longer piece wherever it stands.
  std::string operator()(std::string text) const;
  // `name` (a host or port as libpq read the string) with every piece that is also a piece of
  // the password replaced by "****", however short: an unencoded '@' in a URI's password makes
  // libpq's host begin with the password's tail.
  std::string name(std::string name) const;

 private:
  void add_secret(const std::string& secret);

  std::vector<std::string> secrets_;  // whole forms, longest first
  std::set<std::string> pieces_;      // the forms cut where a connection string splits
};

}  // namespace vantorel::postgres
