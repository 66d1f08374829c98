// Client configuration and count checks of the engine-shaped bench modes.
#pragma once

#include "client/src/engine/config.hpp"
#include "common/src/error.hpp"
#include "server/src/bench_linux/bench_vllm.hpp"
#include "server/src/main_linux/cli_args.hpp"

namespace vantu::main_linux::bench_linux {

// Staged: engine batch put and engine read (staging pool from the options). Plugin: the plugin
// write path (default staging). PerOp: per-op put/get (default batch size and staging).
enum class EngineShape : unsigned char { Staged, Plugin, PerOp };

// The client configuration the mode builds from the built-in defaults, never from the client's
// configuration file or VANTU_* variables.
vantu_client::engine::PluginConfig engine_config(const BenchArgs& args, EngineShape shape);
// The device/server (and, per-op, bind/server) count checks. `devices_even_with_tcp` makes the
// device count matter with `--tcp` too (the plugin write path).
vantu::Status check_engine_counts(const BenchArgs& args, EngineShape shape, bool devices_even_with_tcp);

// The plugin write path over the engine `factory` builds (the program's, or a test double).
vantu::Status run_nixl(const BenchArgs& args, const KvTransferFactory& factory);

}  // namespace vantu::main_linux::bench_linux
