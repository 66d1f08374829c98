// Reads a server configuration file with the server's own reader and start-up checks, as
// `vantu start` does before it opens anything: the file, its validation, the keys from
// VANTU_AUTH_KEY and VANTU_MASTER_KEY, the RDMA variables, the storage and TLS rules. A key the
// reader skips (a misspelt one) is a failure here, since the server would silently run on its
// default. Prints the configuration as the server holds it, as YAML, and exits 0; otherwise prints
// "Error: ..." and exits 1.
//
//   vantu_chart_config_check <config.yaml>
#include <cstdio>
#include <string>

#include "proto/src/auth.hpp"
#include "server/src/config/config.hpp"
#include "server/src/crypto/key.hpp"

namespace {

int refuse(const std::string& message) {
  std::fprintf(stderr, "Error: %s\n", message.c_str());
  return 1;
}

// An error with its causes, as `vantu start` prints it.
int refuse(const vantu::Error& error) {
  std::fprintf(stderr, "%s\n", error.render().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace config = vantu::config;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <config.yaml>\n", argv[0]);
    return 2;
  }
  auto cfg = config::load_validated(argv[1]);
  if (!cfg) return refuse(cfg.error());
  for (const std::string& w : cfg->warnings) return refuse(w);

  const config::EnvLookup env = config::process_env();
  if (auto text = config::auth_key_text(*cfg, env)) {
    if (auto key = vantu_proto::AuthKey::from_hex(*text); !key) return refuse("parse network.auth_key: " + key.error().message());
  } else if (!cfg->network.address.is_loopback()) {
    return refuse("no authentication key: set network.auth_key or VANTU_AUTH_KEY");
  }
  if (auto st = config::apply_rdma_env(cfg->rdma, env); !st) return refuse(st.error());
  if (auto st = config::apply_crypto_env(cfg->crypto, env); !st) return refuse(st.error());
  if (cfg->crypto.enabled) {
    if (auto key = vantu::crypto::parse_master_key_hex(cfg->crypto.master_key_hex); !key) {
      return refuse("parse crypto.master_key_hex: " + key.error().message());
    }
    cfg->crypto.master_key_hex = "<set>";  // what the test compares is that a key came, not the key
  }
  if (auto st = config::check_storage(cfg->storage); !st) return refuse(st.error());
  if (auto st = config::check_tls(cfg->network); !st) return refuse(st.error());
  std::fputs(cfg->to_yaml().c_str(), stdout);
  return 0;
}
