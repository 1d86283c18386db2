// terraform-provider-orv: started by the host, which drives it over the
// provider plugin protocol.
#include <cstdio>
#include <cstring>

#include "framework/serve.h"
#include "provider/provider.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("terraform-provider-orv %s\n", ORV_VERSION);
    return 0;
  }
  return orv::tf::Serve(provider::Provider);
}
