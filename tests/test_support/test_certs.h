// A test CA and a server certificate signed by it, made by the openssl program: ca.pem (the root to put in
// a shipped CA list), server.pem and server.key, for the subject alternative names `san`.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support/test_support.h"

namespace tarv::testing {

inline void make_test_certs(const std::filesystem::path& dir, const std::string& san = "IP:127.0.0.1") {
  auto ok = [](const std::vector<std::string>& argv) {
    auto r = run_command(argv, "", true);
    ASSERT_EQ(r.exit_code, 0) << r.output;
  };
  ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
      (dir / "ca.key").string(), "-out", (dir / "ca.pem").string(), "-days", "2", "-subj", "/CN=Tarv Test Root"});
  ok({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
      (dir / "server.key").string(), "-out", (dir / "server.csr").string(), "-subj", "/CN=server"});
  write_file(dir / "ext.cnf", "subjectAltName=" + san + "\n");
  ok({"openssl", "x509", "-req", "-in", (dir / "server.csr").string(), "-CA", (dir / "ca.pem").string(), "-CAkey",
      (dir / "ca.key").string(), "-CAcreateserial", "-out", (dir / "server.pem").string(), "-days", "2", "-extfile",
      (dir / "ext.cnf").string()});
}

}  // namespace tarv::testing
