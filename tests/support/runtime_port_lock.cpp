// The tests that start the owned runtime all listen on its fixed port, 127.0.0.1:11435. CTest's
// resource lock keeps them apart within one run; this lock, held by each test process from its
// first test to its exit, keeps them apart across runs on one machine (two checkouts' suites).
// Listing the tests takes no lock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace {

class RuntimePortLock : public ::testing::Environment {
 public:
  void SetUp() override {
    fd_ = ::open("/tmp/quillspan-runtime-port-11435.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      (void)::fchmod(fd_, 0666);  // another user's run may need it too
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

[[maybe_unused]] const auto* const kLock =
    ::testing::AddGlobalTestEnvironment(new RuntimePortLock);

}  // namespace
