// The service's files: its database (licence texts, token digests) and its
// certificate are its owner's alone, and a planted link or a folder that
// others can write is refused rather than used.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/orv_local/support.h"

namespace orv::local::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder and starts the service itself, so that it can lay out files, links
// and modes before the service first sees them.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a string it can change. The folder
    // it makes is open to its owner alone, which the tests that expect a successful start rely on.
    std::string pattern = fs::temp_directory_path().string() + "/orv-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  // A refused start comes back as an error in the result, whose message the tests read. On success
  // the caller owns the service, which ends with the test body, before TearDown removes the
  // folder.
  Result<std::unique_ptr<Service>> Start(const std::string& db, bool tls = false) {
    ServiceOptions options;
    options.db_path = db;
    options.token = kToken;
    options.client_id = kClientId;
    options.tls = tls;
    return Service::Start(options);
  }

  // lstat looks at the path itself and does not follow a link. The mask drops the file type and
  // keeps the permission, set-id and sticky bits: 0100600 becomes 0600. If the call fails, the
  // zeroed struct gives mode 0.
  static mode_t Mode(const std::string& path) {
    struct stat seen {};
    EXPECT_EQ(::lstat(path.c_str(), &seen), 0) << path;
    return seen.st_mode & 07777;
  }

  std::string dir;
};

TEST_F(FilesTest, NewFilesAreTheOwnersAlone) {
  const std::string db = dir + "/orv.db";
  auto service = Start(db, true);
  ASSERT_TRUE(service.ok()) << service.error().message();
  // The write makes sure the database has been used before the modes are read. SQLite removes its
  // -wal and -shm files when the last connection closes cleanly, so the service must still be
  // running in the loop below.
  Answer made = Call((*service)->base_url(), "POST", "/v1/licenses",
                     {{"Authorization", kToken}, {"Orv-Client-Id", kClientId}},
                     R"({"name":"l","content":"LICENCE TEXT"})", (*service)->cert_path());
  ASSERT_EQ(made.status, 201) << made.body;
  for (const std::string& path : {db, db + "-wal", db + "-shm", db + ".cert.pem"}) {
    EXPECT_EQ(Mode(path), 0600u) << path;
  }
}

// A link planted where the certificate goes is replaced, its target untouched.
TEST_F(FilesTest, CertificateReplacesAPlantedLink) {
  const std::string target = dir + "/victim";
  std::ofstream(target) << "precious";
  const std::string db = dir + "/orv.db";
  fs::create_symlink(target, db + ".cert.pem");
  auto service = Start(db, true);
  ASSERT_TRUE(service.ok()) << service.error().message();
  // symlink_status reports on the link itself. Asking about the path directly would follow a link
  // to the victim and call that a regular file, so it would prove nothing.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(db + ".cert.pem")));
  std::ifstream victim(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "precious");
}

TEST_F(FilesTest, UnsafePlacesAreRefusedWithTheReason) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& dir)> prepare;  // the database path to use
    std::string refusal;
  };
  const Case cases[] = {
      {"a folder that others can write",
       [](const std::string& dir) {
         // The mode is set by a separate chmod, since the umask would trim the one given at
         // creation. The sticky bit, as in 1777, does not make a shared folder acceptable.
         fs::create_directory(dir + "/shared");
         ::chmod((dir + "/shared").c_str(), 01777);
         return dir + "/shared/orv.db";
       },
       "others can write it (mode 1777); give --db a path in a folder that only you can write"},
      {"a link in the database's place",
       [](const std::string& dir) {
         // The link's target exists and is an ordinary empty file, so the refusal is due to the
         // link and not to a dangling path.
         std::ofstream(dir + "/elsewhere.db").flush();
         fs::create_symlink(dir + "/elsewhere.db", dir + "/orv.db");
         return dir + "/orv.db";
       },
       "is a symbolic link"},
      {"a database that others can write",
       [](const std::string& dir) {
         // The folder around this file is the owner's alone, so the file's own mode is what gets
         // it refused.
         std::ofstream(dir + "/orv.db").flush();
         ::chmod((dir + "/orv.db").c_str(), 0666);
         return dir + "/orv.db";
       },
       "others can write it (mode 0666)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the table names its folder, "0" to "2", because two cases use the same
    // file name.
    const std::string sub = dir + "/" + std::to_string(&c - cases);
    // Under a umask of 0002 the new folder would be 0775, which the group can write. Setting 0700
    // next leaves the prepared fault as the one reason to refuse.
    fs::create_directory(sub);
    ::chmod(sub.c_str(), 0700);
    auto service = Start(c.prepare(sub));
    ASSERT_FALSE(service.ok());
    EXPECT_NE(service.error().message().find(c.refusal), std::string::npos) << service.error().message();
  }
  if (::geteuid() == 0) {  // only root can give a file to another user
    const std::string db = dir + "/theirs.db";
    std::ofstream(db).flush();
    // Root could open this file whatever its mode, so the refusal has to come from comparing
    // owners, not from a failed open.
    ASSERT_EQ(::chown(db.c_str(), 65534, 65534), 0);
    auto service = Start(db);
    ASSERT_FALSE(service.ok());
    EXPECT_NE(service.error().message().find("another user owns it"), std::string::npos) << service.error().message();
  }
}

// A database of ours left readable by others by an earlier version is tightened.
TEST_F(FilesTest, OwnDatabaseReadableByOthersIsTightened) {
  const std::string db = dir + "/orv.db";
  // The file is empty, which the start accepts as a new database. With 0644 others can read but
  // not write, so the mode is narrowed to 0600, where 0666 is refused outright.
  std::ofstream(db).flush();
  ::chmod(db.c_str(), 0644);
  auto service = Start(db);
  ASSERT_TRUE(service.ok()) << service.error().message();
  EXPECT_EQ(Mode(db), 0600u);
}

}  // namespace
}  // namespace orv::local::testing
