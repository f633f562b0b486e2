// The Windows secret protection round trip, run under wine: protect, unprotect, compare; an altered blob
// must not open. Prints "dpapi ok" and ends with 0 when all holds.
#include <cstdio>
#include <string>

#include "plateforme/plateforme_identite.h"

using tarv::plateforme::proteger;

int main() {
  const std::string secret = "{\"access_token\": \"a\\u00e9\", \"refresh_token\": \"r\"}";
  auto blob = proteger(secret, true);
  if (!blob || *blob == secret) return 1;
  auto back = proteger(*blob, false);
  if (!back || *back != secret) return 2;
  std::string altered = *blob;
  altered[altered.size() / 2] ^= 0x5A;
  if (proteger(altered, false)) return 3;
  std::printf("dpapi ok\n");
  return 0;
}
