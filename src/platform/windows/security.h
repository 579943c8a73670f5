// Owner-only access lists and the checks on who owns and who may change a file. Internal to
// platform/windows.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::platform::windows {

// The security identifier of the user running this process, as a buffer that holds a SID.
const std::vector<unsigned char>& currentUserSid();

// The account name of a SID ("DOMAIN\\name"), or its string form when it has no name.
std::string sidName(PSID sid);

// What owner-only attributes are for: a directory passes its entry on to what it holds.
// Whether this process runs with the Administrators group enabled: an elevated administrator or
// the system account.
bool elevated();

// The accounts an owner-only list names, in order: this user, the system account and the
// Administrators; without the user when the process is elevated. An elevated administrator
// reaches the files through the Administrators, and an entry for that person by name would read
// as another user's to the service that later uses them as the system account.
std::vector<const std::vector<unsigned char>*> ownerOnlyAccounts(bool elevated);

struct OwnerOnlyFor {
  bool directory = false;
};

// The security identifiers of the system account and of the Administrators; empty when they
// cannot be made.
const std::vector<unsigned char>& systemSid();
const std::vector<unsigned char>& administratorsSid();

// Security attributes that give full access to the user running this process, the system account
// and the Administrators, and nobody else any: an explicit, protected access list (nothing is
// inherited from the parent directory) with one entry each, the user first; the user's entry
// stands alone for the system account when the process runs as it. A service running as the
// system account then reads what an administrator wrote, and an administrator what it wrote.
// For a directory the entries are inherited by what is created inside it.
class OwnerOnly {
 public:
  explicit OwnerOnly(const OwnerOnlyFor& target);
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  // Null when the attributes could not be built; the caller then fails.
  SECURITY_ATTRIBUTES* attributes() { return ok_ ? &sa_ : nullptr; }
  DWORD error() const { return error_; }

 private:
  bool ok_ = false;
  DWORD error_ = 0;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
};

// Whether sid is this process's user; whether it is the system account or the Administrators,
// who may own and change what the agent trusts.
bool isCurrentUser(PSID sid);
bool isAdministrative(PSID sid);

// Whether owner may own what the agent trusts: this process's user, the system account or the
// Administrators (who own by default what an elevated member creates).
bool isTrustedOwner(PSID owner);

// Why a file or directory with this owner and access list is not to be trusted: its owner is
// another account (`who` names it, "no one" when there is no owner), or another account may
// change it (`who` as otherWriter gives it). None when it may be trusted.
struct Distrust {
  enum class Kind { owner, writer };
  Kind kind;
  std::string who;
  bool operator==(const Distrust&) const = default;
};
std::optional<Distrust> distrust(PSID owner, PACL dacl);

// The first account other than this user, the system account and the Administrators that the
// access list lets change a file or what a directory holds; none when there is none. A missing
// list lets everyone; an allowing entry of any other kind than the plain one (or its conditional
// form) that carries a write right counts as a writer, named by its type.
std::optional<std::string> otherWriter(PACL dacl);

// The same for the rights to read a file's content.
std::optional<std::string> otherReader(PACL dacl);

}  // namespace vorna::platform::windows
