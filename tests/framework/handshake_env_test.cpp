// The host's launch environment, read without trusting it.
#include <gtest/gtest.h>

#include "framework/handshake_env.h"
#include "framework/name_lookup.h"
#include "framework/tls_cert.h"

namespace {

TEST(HandshakeEnvironment, HostCertificateMustBePem) {
  auto made = orv::tf::GenerateLocalhostCertificate("test");
  ASSERT_TRUE(made.ok()) << made.error().message();
  const std::string cert = made->certificatePem;
  std::string broken = cert;
  // Choosing between 'A' and 'B' makes sure that the character really changes. The length stays
  // the same, so the insertion below lands right before it; '!' is outside the base64 alphabet.
  broken[broken.size() / 2] = broken[broken.size() / 2] == 'A' ? 'B' : 'A';  // a flipped byte inside the DER
  broken.insert(broken.size() / 2, "!!!!");                                  // and base64 that cannot decode
  struct Case {
    const char* name;
    std::string pem;
    bool accepted;
  };
  // Text before the first block is ignored, but a good certificate doesn't make up for a broken
  // one after it. A private key is PEM too, yet it doesn't count as a certificate.
  const Case cases[] = {
      {"one certificate", cert, true},
      {"two certificates", cert + cert, true},
      {"a certificate after text", "host certificate:\n" + cert, true},
      {"empty", "", false},
      {"text", "not a certificate", false},
      {"a key only", made->privateKeyPem, false},
      {"a broken block", broken, false},
      {"a good one, then a broken one", cert + broken, false},
      {"a block cut short", cert.substr(0, cert.size() / 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const orv::Status checked = orv::tf::CheckHostCertificate(c.pem);
    EXPECT_EQ(checked.ok(), c.accepted);
    if (!checked.ok()) {
      // Each refused row gives this same text, whatever was wrong with it.
      EXPECT_EQ(checked.error().message(), "PLUGIN_CLIENT_CERT is not a PEM certificate");
    }
  }
}

// A static plugin looks hosts up only in the sources built into it: files
// and dns, in the machine's order.
TEST(StaticHostsLookup, KeepsFilesAndDnsInTheirOrder) {
  // Other sources are dropped along with the bracketed actions, even when spaces split an action
  // into several words. A # ends the line, so "files # dns" leaves only files, and the last of two
  // hosts lines wins. The result falls back to "files dns" when nothing usable remains, as with
  // "sss", or when no line has the exact key "hosts:", as with "hostsx:" or a missing colon.
  const std::pair<const char*, const char*> cases[] = {
      {"hosts: files dns\n", "files dns"},
      {"hosts:          files mdns4_minimal [NOTFOUND=return] dns myhostname\n", "files dns"},
      {"hosts: files myhostname resolve [!UNAVAIL=return] dns\n", "files dns"},
      {"hosts: dns files\n", "dns files"},
      {"hosts: dns\n", "dns"},
      {"passwd: files\nhosts: files # dns\n", "files"},
      {"hosts: sss\n", "files dns"},
      {"hosts: files [ NOTFOUND = return ] dns\n", "files dns"},
      {"hosts: dns\nhosts: files\n", "files"},
      {"# no hosts line\npasswd: files systemd\n", "files dns"},
      {"", "files dns"},
      {"hostsx: dns\nhosts files\n", "files dns"},
  };
  for (const auto& [text, sources] : cases) {
    EXPECT_EQ(orv::tf::StaticHostsLookup(text), sources) << text;
  }
}

}  // namespace
