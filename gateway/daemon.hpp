// The gateway running: an owner thread per board, the Modbus server, the signals that end
// it and the service manager's notices, all woken through one poll loop.
#pragma once

#include "gateway/core/config.hpp"
#include "gateway/modbus/register_map.hpp"

namespace vmrgw {

// Runs until SIGTERM, SIGINT or SIGHUP; returns the exit code (0 after a signal, 1 when
// the server cannot start).
int run_gateway(const Config& config, const RegisterMap& map);

}  // namespace vmrgw
