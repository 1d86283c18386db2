// How a static executable looks names up. glibc's files and dns sources are
// built into it; any other source named in /etc/nsswitch.conf (mdns,
// myhostname, resolve, sss, ...) would be a shared module, which a static
// process cannot load safely. So only files and dns are used, in the order
// the machine's configuration gives them, as the Go runtime's resolver does.
#pragma once

#include <string>
#include <string_view>

namespace orv::tf {

// The "hosts" sources of an nsswitch.conf text that a static executable
// uses: "files" and "dns", in their order there, without actions; "files
// dns" (glibc's default) when its hosts line names neither, or there is none.
std::string StaticHostsLookup(std::string_view nsswitch);

}  // namespace orv::tf
