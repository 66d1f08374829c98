// Unchanged programs (cp, cat, rm, python3) under LD_PRELOAD=vantu-preload against real
// `vantu start` servers (memory mode) on loopback: files under the cache prefix become store keys
// byte for byte, nothing lands on disk, store failures surface as ordinary failed calls, and a
// process that never touches the prefix never builds an engine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/src/engine/engine.hpp"
#include "tests/e2e/e2e_ports.hpp"
#include "tests/e2e/e2e_server.hpp"
#include "tests/e2e/e2e_spawn.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantu::e2e::E2eServer;
using vantu_client::engine::Engine;
using vantu_client::engine::PluginConfig;
using vantu_client::engine::TransportMode;
using vantu_proto::ByteView;

constexpr std::size_t kMiB = 1u << 20;
// An environment value that removes the variable from the child's environment.
const std::string kUnset = "\x01unset";

std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string b(n, '\0');
  std::mt19937 g(seed);
  for (std::size_t i = 0; i < n; i += 4) {
    const std::uint32_t v = g();
    std::memcpy(b.data() + i, &v, std::min<std::size_t>(4, n - i));
  }
  return b;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

struct Outcome {
  int status = -1;  // exit status, 128 + signal, or -1 when it had to be killed
  std::string out, err;
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class PreloadE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantu-preload-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The cache directory itself never exists: every path under it is a key.
    prefix_ = (dir_ / "cache").string();
  }
  void TearDown() override {
    EXPECT_FALSE(fs::exists(prefix_)) << "something was created on disk under the prefix";
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::unique_ptr<E2eServer> start_server() {
    std::string why;
    auto s = E2eServer::start({}, &why);
    EXPECT_TRUE(s) << why;
    return s;
  }

  // The child's environment: ours without any client setting, plus the library and `extra`.
  std::vector<std::string> child_env(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const auto eq = entry.find('=');
      const std::string name = entry.substr(0, eq);
      if (name.rfind("VANTU_", 0) == 0 || name == "LD_PRELOAD") continue;
      vars[name] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
#ifdef PRELOAD_ASAN_RUNTIME
    // A sanitized library needs its runtime loaded first; the host programs are not ours to
    // check for leaks.
    vars["LD_PRELOAD"] = std::string(PRELOAD_ASAN_RUNTIME) + ":" + PRELOAD_LIB;
    vars["ASAN_OPTIONS"] = "detect_leaks=0:verify_asan_link_order=0";
#else
    vars["LD_PRELOAD"] = PRELOAD_LIB;
#endif
    vars["VANTU_CACHE_DIR_PREFIX"] = prefix_ + "/";
    vars["VANTU_TRANSPORT"] = "tcp";
    vars["VANTU_RDMA_DEVICES"] = "";
    if (server_) vars["VANTU_SERVERS"] = server_addr_;
    for (const auto& [k, v] : extra) vars[k] = v;
    std::vector<std::string> env;
    for (const auto& [k, v] : vars)
      if (v != kUnset) env.push_back(k + "=" + v);
    return env;
  }

  // Starts a program, its output captured in files; -1 when it cannot be started.
  pid_t spawn(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {}) {
    return vantu::e2e::spawn_with_env(std::move(args), child_env(extra), dir_ / "stdout", dir_ / "stderr", true);
  }


  // Waits (bounded) for the end of a spawned program and collects its output.
  Outcome finish(pid_t pid, std::chrono::seconds bound = 60s) {
    Outcome o;
    if (pid <= 0) {
      o.err = "cannot spawn";
      return o;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int ws = 0;
    bool killed = false;
    while (::waitpid(pid, &ws, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &ws, 0);
        killed = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    o.status = killed ? -1 : WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    o.out = slurp(dir_ / "stdout");
    o.err = slurp(dir_ / "stderr") + (killed ? "\n(killed after the time bound)" : "");
    return o;
  }

  Outcome run(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {}) {
    return finish(spawn(std::move(args), extra));
  }

  Outcome python(const std::string& script, const std::map<std::string, std::string>& extra = {}) {
    return run({"/usr/bin/python3", "-c", "import os, sys\nP = sys.argv[1]\n" + script, prefix_}, extra);
  }

  std::shared_ptr<Engine> plain_engine() const {
    PluginConfig c;
    c.servers = {server_addr_};
    c.bind_addresses = {std::nullopt};
    c.rdma_devices = {};
    c.transport = TransportMode::Tcp;
    auto e = Engine::create(c);
    EXPECT_TRUE(e) << e.error().render();
    return e ? *e : nullptr;
  }

  void use_server(std::unique_ptr<E2eServer> s) {
    server_ = std::move(s);
    if (server_) server_addr_ = server_->address();
  }

  fs::path dir_;
  std::string prefix_;
  std::unique_ptr<E2eServer> server_;
  std::string server_addr_;
};

TEST_F(PreloadE2e, CpAndCatMoveExactBytesThroughTheStore) {
  use_server(start_server());
  ASSERT_TRUE(server_);
  auto engine = plain_engine();
  ASSERT_TRUE(engine);
  // Empty, small, one frame, and a value above the 16 MiB frame limit that moves in whole chunks.
  for (std::size_t size : {std::size_t{0}, std::size_t{10}, kMiB, 24 * kMiB}) {
    SCOPED_TRACE(size);
    const std::string bytes = pattern(size, static_cast<std::uint32_t>(size + 1));
    const fs::path src = dir_ / "src";
    spit(src, bytes);
    const std::string key = prefix_ + "/f" + std::to_string(size);

    auto in = run({"cp", src.string(), key});
    ASSERT_EQ(in.status, 0) << in.err;
    // What cp stored is the store's own value, readable by any client.
    auto got = engine->get(view(key));
    ASSERT_TRUE(got) << got.error().one_line();
    ASSERT_TRUE(*got);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>((*got)->data()), (*got)->size()), bytes);

    // Standard output carries the value and nothing else, whatever the client logs.
    auto cat = run({"cat", key}, {{"VANTU_LOG", "info"}});
    ASSERT_EQ(cat.status, 0) << cat.err;
    EXPECT_TRUE(cat.out == bytes) << "cat gave " << cat.out.size() << " bytes";

    const fs::path back = dir_ / "back";
    auto out = run({"cp", key, back.string()});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(slurp(back) == bytes);
    // A second cp over an existing key replaces it.
    auto again = run({"cp", back.string(), key});
    EXPECT_EQ(again.status, 0) << again.err;
  }

  // A value another client stored reads back through cat.
  ASSERT_TRUE(engine->put(view(prefix_ + "/from-engine"), view(std::string("engine bytes"))));
  auto cat = run({"cat", prefix_ + "/from-engine"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, "engine bytes");

  auto rm = run({"rm", prefix_ + "/f10"});
  EXPECT_EQ(rm.status, 0) << rm.err;
  auto gone = engine->get(view(prefix_ + "/f10"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto missing = run({"cat", prefix_ + "/f10"});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
  EXPECT_EQ(missing.err.find("vantu_preload:"), std::string::npos) << "a miss is not a store error";
}

TEST_F(PreloadE2e, PythonWritesReadsStatsAndRemovesAKey) {
  use_server(start_server());
  ASSERT_TRUE(server_);
  auto r = python(R"(
k = P + "/py/value.bin"
with open(k, "wb") as f:
    f.write(b"0123456789")
with open(k, "rb") as f:
    print("read", f.read())
st = os.stat(k)
print("stat", st.st_size, oct(st.st_mode), st.st_nlink, st.st_uid, st.st_ino, st.st_mtime)
st = os.lstat(k)
print("lstat", st.st_size, oct(st.st_mode))
d = os.stat(P)
print("dir", oct(d.st_mode), d.st_nlink)
with open(P + "/empty", "wb"):
    pass
print("empty", os.stat(P + "/empty").st_size, open(P + "/empty", "rb").read())
print("mkdir", os.mkdir(P + "/sub"))
os.remove(k)
print("remove-missing", os.remove(P + "/never-stored"))
for what, call in [("gone", lambda: os.stat(k)), ("gone-open", lambda: open(k, "rb")),
                   ("rdwr", lambda: os.open(P + "/rw", os.O_RDWR | os.O_CREAT)),
                   ("mode3", lambda: os.open(P + "/m3", 3)),
                   ("long", lambda: open(P + "/" + "a" * 600, "wb")),
                   ("long-stat", lambda: os.stat(P + "/" + "a" * 600)),
                   ("sub", lambda: os.stat(P + "/sub"))]:
    try:
        call()
        print(what, "ok")
    except OSError as e:
        print(what, e.errno)
print("rdwr-made", os.path.exists(P + "/rw"))
)");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "read b'0123456789'\n"
            "stat 10 0o100644 1 0 0 0.0\n"
            "lstat 10 0o100644\n"
            "dir 0o40755 2\n"
            "empty 0 b''\n"
            "mkdir None\n"
            "remove-missing None\n"
            "gone 2\n"
            "gone-open 2\n"
            "rdwr 22\n"
            "mode3 22\n"
            "long 36\n"
            "long-stat 36\n"
            "sub 2\n"
            "rdwr-made False\n")
      << r.err;
  EXPECT_EQ(r.err.find("vantu_preload:"), std::string::npos) << r.err;
}

TEST_F(PreloadE2e, OnlyPathsUnderThePrefixAreKeys) {
  use_server(start_server());
  ASSERT_TRUE(server_);
  // prefix + "x", and a relative path given to openat that names a sibling of the prefix, are
  // ordinary files on disk.
  auto r = python(R"(
with open(P + "x", "wb") as f:
    f.write(b"disk")
print("sibling", open(P + "x", "rb").read(), os.path.isfile(P + "x"))
d = os.open(os.path.dirname(P), os.O_RDONLY)
fd = os.open("cache-rel", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=d)
os.write(fd, b"rel")
os.close(fd)
print("relative", os.stat("cache-rel", dir_fd=d).st_size, os.path.isfile(P + "-rel"))
os.unlink("cache-rel", dir_fd=d)
with open(P, "wb") as f:
    f.write(b"the prefix itself")
print("prefix-key", open(P, "rb").read())
)");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "sibling b'disk' True\n"
            "relative 3 True\n"
            "prefix-key b'the prefix itself'\n")
      << r.err;
  EXPECT_TRUE(fs::exists(prefix_ + "x"));
}

// A path reached relative to the working directory or to a directory descriptor under the prefix
// is a key as its absolute form is: GNU mkdir -p walks into each directory and makes the next by a
// relative name, and a shell that has changed into the prefix hands its children relative names.
TEST_F(PreloadE2e, RelativePathsUnderThePrefixAreKeysToo) {
  use_server(start_server());
  ASSERT_TRUE(server_);
  auto engine = plain_engine();
  ASSERT_TRUE(engine);
  const std::string bytes = pattern(100000, 21);
  const fs::path src = dir_ / "src";
  spit(src, bytes);

  auto sh = run({"sh", "-c", "mkdir -p \"$1/a/b\" && cd \"$1/a/b\" && cp \"$2\" x && cat x && /bin/pwd", "sh",
                 prefix_, src.string()});
  ASSERT_EQ(sh.status, 0) << sh.err;
  EXPECT_TRUE(sh.out == bytes + prefix_ + "/a/b\n") << sh.out.substr(bytes.size() < sh.out.size() ? bytes.size() : 0);
  auto got = engine->get(view(prefix_ + "/a/b/x"));
  ASSERT_TRUE(got) << got.error().one_line();
  ASSERT_TRUE(*got) << "the relative copy is not in the store";
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>((*got)->data()), (*got)->size()) == bytes);
  auto cat = run({"cat", prefix_ + "/a/b/x"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_TRUE(cat.out == bytes) << "cat gave " << cat.out.size() << " bytes";

  // Directory descriptors under the prefix, fchdir, "..", and relative names from an ancestor.
  auto py = python(R"(
os.mkdir(P + "/d")
d = os.open(P + "/d", os.O_RDONLY | os.O_DIRECTORY)
print("dir-fd", oct(os.fstat(d).st_mode))
fd = os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=d)
os.write(fd, b"via dirfd")
os.close(fd)
print("stat-at", os.stat("f", dir_fd=d).st_size)
os.fchdir(d)
print("cwd", os.getcwd() == P + "/d")
print("read", open("f", "rb").read(), open("../d/./f", "rb").read())
with open("g", "wb") as f:
    f.write(b"via cwd")
os.close(d)
os.chdir(os.path.dirname(P))
print("ancestor", open("cache/d/g", "rb").read(), open(P + "/d/g", "rb").read())
up = os.open(".", os.O_RDONLY)
print("ancestor-fd", os.stat("cache/d/f", dir_fd=up).st_size)
os.unlink("cache/d/g", dir_fd=up)
os.close(up)
os.chdir(P)
print("gone", os.path.exists("d/g"), os.path.exists(P + "/d/f"))
os.chdir("..")
print("out", os.getcwd() == os.path.dirname(P))
for what, call in [("write-dir", lambda: os.open(P + "/d", os.O_WRONLY | os.O_DIRECTORY)),
                   ("not-a-dir", lambda: os.open(P + "/d/f", os.O_RDONLY | os.O_DIRECTORY))]:
    try:
        os.close(call())
        print(what, "ok")
    except OSError as e:
        print(what, e.errno)
)");
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out,
            "dir-fd 0o40755\n"
            "stat-at 9\n"
            "cwd True\n"
            "read b'via dirfd' b'via dirfd'\n"
            "ancestor b'via cwd' b'via cwd'\n"
            "ancestor-fd 9\n"
            "gone False True\n"
            "out True\n"
            "write-dir 21\n"
            "not-a-dir 20\n")
      << py.err;
  auto f = engine->get(view(prefix_ + "/d/f"));
  ASSERT_TRUE(f && *f);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((*f)->data()), (*f)->size()), "via dirfd");
}

// A name that ends in '/' (or in "." or "..") can only be a directory, as on a file system: a
// write to it fails with EISDIR and leaves no key behind, since the bytes would sit under a name
// that no reader asks for.
TEST_F(PreloadE2e, ANameThatEndsInASlashIsADirectoryNeverAKey) {
  use_server(start_server());
  ASSERT_TRUE(server_);
  auto engine = plain_engine();
  ASSERT_TRUE(engine);
  const fs::path src = dir_ / "src";
  spit(src, "the bytes");
  auto stored = [&](const std::string& key) {
    auto got = engine->get(view(key));
    EXPECT_TRUE(got) << got.error().one_line();
    return got && *got;
  };

  // cp reports the open's EISDIR for a name with a trailing '/' as a file system makes it do.
  auto cp = run({"cp", src.string(), prefix_ + "/sub/"});
  EXPECT_NE(cp.status, 0) << cp.err;
  EXPECT_NE(cp.err.find("cannot create regular file '" + prefix_ + "/sub/': Not a directory"), std::string::npos)
      << cp.err;
  for (const std::string& key : {prefix_ + "/sub/", prefix_ + "/sub", prefix_ + "/sub/src"})
    EXPECT_FALSE(stored(key)) << key;

  // A process that is in the directory knows it: there the same copy lands in the directory.
  auto in = run({"sh", "-c", "cd \"$1/sub\" && cp \"$2\" \"$1/sub/\" && cp \"$2\" ./again", "sh", prefix_, src.string()});
  EXPECT_EQ(in.status, 0) << in.err;
  EXPECT_TRUE(stored(prefix_ + "/sub/src"));
  EXPECT_TRUE(stored(prefix_ + "/sub/again"));
  EXPECT_FALSE(stored(prefix_ + "/sub/"));

  auto py = python(R"(
for what, call in [("wb", lambda: open(P + "/sub4/", "wb")),
                   ("creat", lambda: os.open(P + "/sub5/", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)),
                   ("rdonly-creat", lambda: os.open(P + "/sub5/", os.O_RDONLY | os.O_CREAT, 0o644)),
                   ("rdwr", lambda: os.open(P + "/sub5/", os.O_RDWR)),
                   ("dot", lambda: open(P + "/d/.", "wb")),
                   ("dotdot", lambda: open(P + "/d/..", "wb")),
                   ("read-unknown", lambda: open(P + "/nodir/", "rb")),
                   ("prefix", lambda: os.open(P + "/", os.O_RDONLY)),
                   ("made", lambda: (os.mkdir(P + "/made"), os.open(P + "/made/", os.O_RDONLY))[1]),
                   ("entered", lambda: (os.chdir(P + "/made"), os.open("rel/", os.O_WRONLY | os.O_CREAT))[1]),
                   ("here", lambda: os.open(".", os.O_RDONLY)),
                   ("here-write", lambda: os.open(".", os.O_WRONLY))]:
    try:
        fd = call()
        if not isinstance(fd, int):
            fd = fd.fileno()
        print(what, "ok", oct(os.fstat(fd).st_mode))
        os.close(fd)
    except OSError as e:
        print(what, e.errno, type(e).__name__)
with open("file", "wb") as f:
    f.write(b"in made")
print("file", open(P + "/made/file", "rb").read())
)");
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out,
            "wb 21 IsADirectoryError\n"
            "creat 21 IsADirectoryError\n"
            "rdonly-creat 21 IsADirectoryError\n"
            "rdwr 21 IsADirectoryError\n"
            "dot 21 IsADirectoryError\n"
            "dotdot 21 IsADirectoryError\n"
            "read-unknown 2 FileNotFoundError\n"
            "prefix ok 0o40755\n"
            "made ok 0o40755\n"
            "entered 21 IsADirectoryError\n"
            "here ok 0o40755\n"
            "here-write 21 IsADirectoryError\n"
            "file b'in made'\n")
      << py.err;
  for (const std::string& key : {prefix_ + "/sub4/", prefix_ + "/sub5/", prefix_ + "/d/.", prefix_ + "/d/..",
                                 prefix_ + "/d", prefix_ + "/made/rel", prefix_ + "/made/rel/", prefix_ + "/made"})
    EXPECT_FALSE(stored(key)) << key;
  EXPECT_TRUE(stored(prefix_ + "/made/file"));
}

// An unlink follows the same rule as an open: a name that can only be a directory is no key, so
// it deletes nothing and fails as a file system fails it (EISDIR for a directory, ENOTDIR past a
// value, ENOENT past nothing), while a plain name the server does not hold still answers 0.
TEST_F(PreloadE2e, UnlinkOfANameThatCanOnlyBeADirectoryDeletesNothing) {
  use_server(start_server());
  ASSERT_TRUE(server_);
  auto py = python(R"(
for k in ["/val", "/made/val2"]:
    with open(P + k, "wb") as f:
        f.write(b"kept")
os.mkdir(P + "/made")
top = os.open(P, os.O_RDONLY | os.O_DIRECTORY)
for what, call in [("slash", lambda: os.unlink(P + "/val/")),
                   ("dot", lambda: os.unlink(P + "/val/.")),
                   ("prefix-slash", lambda: os.unlink(P + "/")),
                   ("dotdot", lambda: os.unlink(P + "/made/..")),
                   ("made", lambda: os.unlink(P + "/made/")),
                   ("nothing", lambda: os.unlink(P + "/nothing/")),
                   ("at-slash", lambda: os.unlink("val/", dir_fd=top)),
                   ("at-dot", lambda: os.unlink(".", dir_fd=top)),
                   ("enter", lambda: os.chdir(P + "/made")),
                   ("rel-slash", lambda: os.unlink("val2/")),
                   ("rel-here", lambda: os.unlink("./")),
                   ("never-stored", lambda: os.unlink(P + "/never-stored"))]:
    try:
        print(what, call())
    except OSError as e:
        print(what, e.errno)
def held(k):
    try:
        return open(P + k, "rb").read()
    except OSError as e:
        return e.errno
print("held", held("/val"), held("/made/val2"))
os.unlink("val2")
os.unlink(P + "/val")
print("deleted", held("/val"), held("/made/val2"))
)");
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out,
            "slash 20\n"
            "dot 20\n"
            "prefix-slash 21\n"
            "dotdot 21\n"
            "made 21\n"
            "nothing 2\n"
            "at-slash 20\n"
            "at-dot 21\n"
            "enter None\n"
            "rel-slash 20\n"
            "rel-here 21\n"
            "never-stored None\n"
            "held b'kept' b'kept'\n"
            "deleted 2 2\n")
      << py.err;
  EXPECT_EQ(py.err.find("vantu_preload:"), std::string::npos) << py.err;
}

TEST_F(PreloadE2e, ForkedChildBuildsItsOwnEngine) {
  use_server(start_server());
  ASSERT_TRUE(server_);
  auto r = python(R"(
with open(P + "/parent", "wb") as f:
    f.write(b"from the parent")
pid = os.fork()
if pid == 0:
    try:
        with open(P + "/child", "wb") as f:
            f.write(b"from the child")
        sys.stdout.write("child " + open(P + "/parent", "rb").read().decode() + "\n")
        sys.stdout.flush()
        os._exit(0)
    except BaseException as e:
        sys.stderr.write(repr(e))
        os._exit(3)
_, status = os.waitpid(pid, 0)
print("status", os.waitstatus_to_exitcode(status))
print("parent", open(P + "/child", "rb").read().decode())
)");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "child from the parent\nstatus 0\nparent from the child\n") << r.err;
}

TEST_F(PreloadE2e, ThreadsRaceToTheFirstStoreCallAndTheConfigFileIsReadThroughTheLibrary) {
  use_server(start_server());
  ASSERT_TRUE(server_);
  // The engine is built from a configuration file, which its builder reads through the very
  // open, stat and close it interposes, while other threads wait for the same engine.
  const std::string cfg = (dir_ / "client.yaml").string();
  spit(cfg, "servers: [\"" + server_addr_ + "\"]\ntransport: tcp\nrdma_devices: []\n");
  auto r = python(R"(
import threading
start = threading.Barrier(8)
errors = []
def work(t):
    try:
        start.wait()
        for i in range(20):
            k = "%s/t%d/%d" % (P, t, i)
            data = os.urandom(1000 * i + t)
            with open(k, "wb") as f:
                f.write(data)
            assert os.stat(k).st_size == len(data), k
            with open(k, "rb") as f:
                assert f.read() == data, k
            os.remove(k)
    except BaseException as e:
        errors.append(repr(e))
threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print("errors", errors)
)",
                  {{"VANTU_SERVERS", kUnset}, {"VANTU_TRANSPORT", kUnset}, {"VANTU_RDMA_DEVICES", kUnset},
                   {"VANTU_CONFIG", cfg}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "errors []\n") << r.err;
}

TEST_F(PreloadE2e, StoreFailuresAreOrdinaryFailedCalls) {
  // A server that was running and is gone: its port refuses connections.
  {
    auto s = start_server();
    ASSERT_TRUE(s);
    server_addr_ = s->address();
    ASSERT_EQ(s->stop(), 0);
  }
  server_ = nullptr;
  const std::map<std::string, std::string> env{{"VANTU_SERVERS", server_addr_}, {"VANTU_LOG", "off"}};
  const fs::path src = dir_ / "src";
  spit(src, pattern(4096, 7));

  // cp looks the destination up first: that lookup fails.
  auto cp = run({"cp", src.string(), prefix_ + "/x"}, env);
  EXPECT_NE(cp.status, 0);
  EXPECT_NE(cp.err.find("Input/output error"), std::string::npos) << cp.err;
  EXPECT_EQ(count(cp.err, "vantu_preload: fstatat lookup failed: "), 1u) << cp.err;

  // A writer that does not look first fails at close, after the descriptor is gone.
  auto py = python(R"(
f = open(P + "/z", "wb")
f.write(b"never stored")
try:
    f.close()
    print("closed")
except OSError as e:
    print("close", e.errno)
try:
    os.close(os.open(P + "/e", os.O_WRONLY | os.O_CREAT))
except OSError as e:
    print("empty close", e.errno)
try:
    os.remove(P + "/z")
except OSError as e:
    print("remove", e.errno)
)",
                   env);
  EXPECT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out, "close 5\nempty close 5\nremove 5\n") << py.err;
  EXPECT_EQ(count(py.err, "vantu_preload: put failed: "), 1u) << py.err;
  EXPECT_EQ(count(py.err, "vantu_preload: put(empty) failed: "), 1u) << py.err;
  EXPECT_EQ(count(py.err, "vantu_preload: delete failed: "), 1u) << py.err;

  auto cat = run({"cat", prefix_ + "/x"}, env);
  EXPECT_NE(cat.status, 0);
  EXPECT_TRUE(cat.out.empty());
  EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << cat.err;
  EXPECT_EQ(count(cat.err, "vantu_preload: "), 1u) << cat.err;
  EXPECT_EQ(count(cat.err, "vantu_preload: get failed: "), 1u) << cat.err;

  // Files outside the prefix are untouched by the dead store.
  auto plain = run({"cp", src.string(), (dir_ / "copy").string()}, env);
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(slurp(dir_ / "copy"), slurp(src));
}

TEST_F(PreloadE2e, CpReportsTheCloseWhenTheUploadFails) {
  use_server(start_server());
  ASSERT_TRUE(server_);
  // cp reads its source from a pipe, so the server can go away after cp has looked up the
  // destination and opened it, and before cp closes it.
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t cp = spawn({"cp", fifo.string(), prefix_ + "/late"}, {{"VANTU_LOG", "off"}});
  ASSERT_GT(cp, 0);
  // The pipe has a reader once cp has opened its source, which it does after looking up the
  // destination.
  int wfd = -1;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (wfd < 0 && std::chrono::steady_clock::now() < deadline) {
    wfd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (wfd < 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(wfd, 0) << finish(cp).err;
  EXPECT_EQ(server_->stop(), 0);
  const std::string bytes = pattern(5000, 11);
  EXPECT_EQ(::write(wfd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(wfd);
  auto r = finish(cp);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("failed to close"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
  EXPECT_EQ(count(r.err, "vantu_preload: put failed: "), 1u) << r.err;
}

TEST_F(PreloadE2e, NoEngineUnlessAPrefixedPathIsUsed) {
  // A listener that counts as "the server": any engine would connect to it at once.
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(::listen(lfd, 16), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto connected = [&] {
    pollfd p{lfd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };

  const fs::path src = dir_ / "src";
  spit(src, pattern(100000, 3));
  // The prefix unset, then set but never used: both run every call through to libc.
  for (const std::string& prefix : {kUnset, prefix_ + "/"}) {
    SCOPED_TRACE(prefix);
    const std::map<std::string, std::string> env{{"VANTU_SERVERS", addr}, {"VANTU_CACHE_DIR_PREFIX", prefix}};
    auto cp = run({"cp", src.string(), (dir_ / "copy").string()}, env);
    EXPECT_EQ(cp.status, 0) << cp.err;
    EXPECT_EQ(slurp(dir_ / "copy"), slurp(src));
    auto py = python("open(P + '-other', 'wb').write(b'x'); print(os.stat(P + '-other').st_size)", env);
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "1\n");
    auto cat = run({"cat", (dir_ / "copy").string()}, env);
    EXPECT_EQ(cat.status, 0);
    EXPECT_EQ(cat.out.size(), 100000u);
    EXPECT_TRUE(cat.err.empty()) << cat.err;
    EXPECT_FALSE(connected()) << "an engine was built";
  }
  ::close(lfd);
}

TEST_F(PreloadE2e, EngineThatCannotBeBuiltEndsTheProcess) {
  const std::string cfg = (dir_ / "client.yaml").string();
  spit(cfg, "transport: bogus\n");
  const struct {
    std::map<std::string, std::string> env;
    std::string line;
  } cases[] = {
      {{{"VANTU_CONFIG", prefix_ + "/client.yaml"}},
       "vantu_preload: config resolution failed: configuration file lies under the cache prefix\n"},
      {{{"VANTU_CONFIG", cfg}}, "vantu_preload: config resolution failed: "},
      {{{"VANTU_SERVERS", "127.0.0.1:9"}, {"VANTU_AUTH_KEY", "not hex"}}, "vantu_preload: engine init failed: "},
  };
  for (const auto& c : cases) {
    auto r = run({"cat", prefix_ + "/k"}, c.env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

}  // namespace
