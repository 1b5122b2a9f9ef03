// ClusterKeys: a release folder holding a cluster's TLS key and certificate
// in the layout the cluster key command makes, for tests of the traffic
// between clusters.
// Input:  the cluster's name (the certificate's common name).
// Action: makes security/, private/ (0700) with the key (0600), the
//         certificate and an empty authorized_keys/ folder; accept() places
//         another cluster's certificate in authorized_keys/.
// Caveat: uses the openssl program; `ok` says whether the key was made.
#pragma once

#include <sys/stat.h>

#include <string>

#include "lib/process/SslSecurity.h"
#include "tests/harness/Harness.h"

namespace harness {

struct ClusterKeys {
  explicit ClusterKeys(const std::string& name) {
    p = clusterAuthPaths(release.path());
    ::mkdir(p.dir.c_str(), 0755);
    ::mkdir(p.private_dir.c_str(), 0700);
    ::mkdir(p.authorized.c_str(), 0755);
    std::string out;
    ok = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-keyout", p.key, "-out", p.cert, "-subj", "/O=Varnock/CN=" + name, "-days", "2"},
             out) == 0;
    ::chmod(p.key.c_str(), 0600);
  }
  // Accepts the cluster whose certificate is `cert`, under the file name `as`.
  void acceptCertificate(const std::string& cert, const std::string& as) const {
    std::string out;
    run({"/bin/cp", cert, p.authorized + "/" + as}, out);
  }
  // Accepts the cluster of `other`.
  void accept(const ClusterKeys& other, const std::string& as) const { acceptCertificate(other.p.cert, as); }
  TempDir release;
  ClusterAuthPaths p;
  bool ok = false;
};

}  // namespace harness
