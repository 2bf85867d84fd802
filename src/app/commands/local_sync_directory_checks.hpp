#pragma once
// The hosting device's checks of a device that comes on its directory row: its assertion against the
// platform's identity key, and its key against the LAN pin, as the device directory judges them.
#include "replication/admission_checks.hpp"

namespace kalvoro::main {

// Without the platform's key the verifier is left empty, so such devices are refused as unproven.
local_sync::DirectoryChecks lan_directory_checks();

}  // namespace kalvoro::main
