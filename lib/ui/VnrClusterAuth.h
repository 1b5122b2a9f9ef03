// VnrClusterAuth: the interface's cluster key generation (vnr_cluster_auth):
// the security material this cluster's job-queue daemons present to other
// clusters over TLS.
// Input:  the configuration this process reads (VARN_CONFIG_FILE or
//         /etc/Varn.cfg): RELEASEDIR and the local cluster stanza's name.
// Action: makes, under RELEASEDIR/security (clusterAuthPaths, the files
//         SslSecurity reads):
//           private/        0700, holding cluster.key (0600): an EC P-256
//                           private key in PEM, without a passphrase;
//           cluster.crt     0644: a self-signed X.509 certificate of that
//                           key whose common name is the local cluster's
//                           name;
//           authorized_keys/ 0755: the folder that holds the certificates
//                           of the clusters this one accepts.
// Caveat: an existing key is never replaced (remove it first to make a new
//         one); on any failure nothing half-written is left. Key material
//         is never printed or logged; only file names reach the error.
#pragma once

#include <string>

#include "lib/log/VnError.h"
#include "lib/process/SslSecurity.h"

enum vnr_cluster_auth_op_t { VNR_CLUSTER_AUTH_GENKEY = 0 };

struct vnr_cluster_auth_param {
  vnr_cluster_auth_op_t op;
};

// 0 when every operation of the null-terminated list succeeded, else -1
// with an error object the caller owns (vnr_error reports and frees it).
int vnr_cluster_auth(int version, vnr_cluster_auth_param** params, VnError** error);

// Reports the error object on standard error, if one is set, and frees it.
void vnr_error(VnError** error, int flags);
