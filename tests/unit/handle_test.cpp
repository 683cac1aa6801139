#include "base/handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fd.h"

using namespace vorna;

namespace {

// A resource whose closes are counted: values 1, 2, 3... are open ones, 0 is the invalid value.
std::vector<int> closed;

struct Counted {
  using value_type = int;
  static constexpr int invalid() noexcept { return 0; }
  static void close(int v) noexcept { closed.push_back(v); }
};
using CountedHandle = Handle<Counted>;

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override { closed.clear(); }
};

}  // namespace

TEST_F(HandleTest, ClosesWhatItOwnsOnceAndNeverTheInvalidValue) {
  {
    CountedHandle a(1);
    CountedHandle empty;
    CountedHandle invalid(0);
    EXPECT_TRUE(a);
    EXPECT_FALSE(empty);
    EXPECT_FALSE(invalid);
    EXPECT_EQ(a.get(), 1);
    EXPECT_EQ(empty.get(), 0);
  }
  EXPECT_EQ(closed, std::vector<int>{1});
}

TEST_F(HandleTest, MoveHandsTheValueOverAndAssignmentClosesTheOldOne) {
  {
    CountedHandle a(1);
    CountedHandle b(std::move(a));
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from handle is empty
    EXPECT_EQ(b.get(), 1);
    CountedHandle c(2);
    c = std::move(b);
    EXPECT_EQ(closed, std::vector<int>{2});  // c's own value went at the assignment
    EXPECT_EQ(c.get(), 1);
    auto& self = c;
    c = std::move(self);  // a self-move keeps the value open
    EXPECT_EQ(c.get(), 1);
  }
  EXPECT_EQ(closed, (std::vector<int>{2, 1}));
}

TEST_F(HandleTest, ReleaseGivesUpAndResetCloses) {
  {
    CountedHandle a(1);
    EXPECT_EQ(a.release(), 1);
    EXPECT_FALSE(a);
    a.reset(2);
    a.reset(2);  // the value held already stays open
    EXPECT_TRUE(closed.empty());
    a.reset(3);
    EXPECT_EQ(closed, std::vector<int>{2});
    a.reset();
    EXPECT_EQ(closed, (std::vector<int>{2, 3}));
    *a.put() = 4;  // a C function handing out a new value through a pointer
    EXPECT_EQ(a.get(), 4);
    *a.put() = 5;
    EXPECT_EQ(closed, (std::vector<int>{2, 3, 4}));
  }
  EXPECT_EQ(closed, (std::vector<int>{2, 3, 4, 5}));
}

namespace {
std::vector<int*> freed;
void free_int(int* p) { freed.push_back(p); }
}  // namespace

TEST(UniquePtrHandle, FreesAPointerOnceAndNeverNull) {
  int x = 0, y = 0;
  freed.clear();
  {
    UniquePtr<int, free_int> p(&x);
    UniquePtr<int, free_int> none(nullptr);
    EXPECT_TRUE(none == nullptr);
    EXPECT_FALSE(p == nullptr);
    *p = 7;
    EXPECT_EQ(x, 7);
    p = UniquePtr<int, free_int>(&y);
    EXPECT_EQ(freed, std::vector<int*>{&x});
  }
  EXPECT_EQ(freed, (std::vector<int*>{&x, &y}));
}

// The descriptor handle closes the real descriptor, once; a released one stays open.
TEST(UniqueFdHandle, ClosesTheDescriptorItHolds) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  {
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    EXPECT_EQ(write_end.release(), ends[1]);
  }
  errno = 0;
  EXPECT_EQ(::fcntl(ends[0], F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_NE(::fcntl(ends[1], F_GETFD), -1);
  ::close(ends[1]);
}

// The directory stream handle closes the stream: its descriptor goes with it.
TEST(UniqueDirHandle, ClosesTheStream) {
  int fd = -1;
  {
    UniqueDir dir(::opendir("/"));
    ASSERT_TRUE(dir);
    fd = ::dirfd(dir.get());
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}
