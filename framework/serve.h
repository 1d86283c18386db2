// Serving the host: the launch handshake, the transport and the launcher's
// side services.
#pragma once

#include <functional>

#include "framework/handshake_env.h"
#include "framework/schema.h"

namespace orv::tf {

inline constexpr const char* kMagicCookieKey = "TF_PLUGIN_MAGIC_COOKIE";
inline constexpr const char* kMagicCookieValue =
    "d602bf8f470bc67ca7faa0386276bbdd4330efaf76d1a219cb4d6991ca9872b2";

// Serves the provider that `provider` builds until the host shuts the plugin
// down. Returns the process's exit status.
int Serve(const std::function<ProviderDefinition()>& provider);

}  // namespace orv::tf
