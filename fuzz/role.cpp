// The role extension parser on arbitrary certificate extensions: a role is
// found only inside what was given, 1 to TLS_ROLE_NAME_MAX bytes long, and
// only when it sits in a UTF8String under the role's object identifier.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "task/tls_roles.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view role;
  const std::span<const std::uint8_t> ext(data, size);
  const role_ext_t r = tls_role_from_extensions(ext, role);
  if (r != role_ext_t::found) return 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(role.data());
  check(p >= data && p + role.size() <= data + size);
  check(!role.empty() && role.size() <= TLS_ROLE_NAME_MAX);
  // The UTF8String's tag and length are right in front of it, and the
  // object identifier somewhere before them.
  check(p - data >= 2 + static_cast<std::ptrdiff_t>(TLS_ROLE_OID.size()));
  check(p[-1] == role.size() && p[-2] == 0x0C);
  check(std::search(data, p, TLS_ROLE_OID.begin(), TLS_ROLE_OID.end()) != p);
  return 0;
}
