// Puts a root certificate into the machine's trusted roots, or takes it out again, as an administrator's
// tool does on Windows (the local machine's system store "Root", which asks no one; the current user's shows
// a confirmation box on Windows). The test's own CA goes in for the run and out at its end.
// usage: trust_root.exe add|remove CERT.der      exit 0 done, 1 failed, 2 usage
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3 || (std::wstring(argv[1]) != L"add" && std::wstring(argv[1]) != L"remove")) {
    std::fprintf(stderr, "usage: trust_root add|remove CERT.der\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PCCERT_CONTEXT cert =
      der.empty() ? nullptr
                  : CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (!cert) {
    std::fprintf(stderr, "not a DER certificate: %ls\n", argv[2]);
    return 1;
  }
  // The store's registry part (HKLM\Software\Microsoft\SystemCertificates\Root), where an added root is kept:
  // wine's whole system store takes an addition but drops a deletion made through it.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!store) {
    std::fprintf(stderr, "cannot open the machine's Root store: error %lu\n", GetLastError());
    CertFreeCertificateContext(cert);
    return 1;
  }
  bool ok = false;
  if (std::wstring(argv[1]) == L"add") {
    ok = CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  } else {
    // Absent already is done too.
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    ok = !found || CertDeleteCertificateFromStore(found);
  }
  if (!ok) std::fprintf(stderr, "%ls failed: error 0x%lx\n", argv[1], GetLastError());
  CertCloseStore(store, 0);
  CertFreeCertificateContext(cert);
  return ok ? 0 : 1;
}
