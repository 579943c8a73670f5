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
struct OwnerOnlyFor {
  bool directory = false;
};

// Security attributes that give the user running this process full access and nobody else any:
// an explicit, protected access list with a single entry, so that nothing is inherited from the
// parent directory. For a directory the entry is inherited by what is created inside it.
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

// The first account other than this user, the system account and the Administrators that the
// access list lets change a file or what a directory holds; none when there is none. A missing
// list lets everyone.
std::optional<std::string> otherWriter(PACL dacl);

}  // namespace vorna::platform::windows
