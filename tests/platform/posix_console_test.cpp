#include "platform/posix_console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "tests/support/program_exit_guard.h"

namespace tq {
namespace {

using Encoding = PosixConsole::Encoding;

// Owns both ends of a pipe and closes them once: CloseWrite marks its end with -1, so the
// destructor can call it again.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe2(fds_.data(), O_CLOEXEC), 0); }
  ~Pipe() {
    CloseWrite();
    if (fds_[0] >= 0) close(fds_[0]);
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void Put(const std::string& bytes) { ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void CloseWrite() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  // Everything written so far (the writer has finished its writes).
  std::string Drain() {
    std::string all;
    std::array<char, 256> buffer;
    // The write end is still open, so a read from an empty pipe would block. Polling with a
    // timeout of 0 stops the loop instead.
    pollfd p{fds_[0], POLLIN, 0};
    while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      ssize_t n = read(fds_[0], buffer.data(), buffer.size());
      if (n <= 0) break;
      all.append(buffer.data(), size_t(n));
    }
    return all;
  }

 private:
  std::array<int, 2> fds_{-1, -1};
};

class ConsoleTest : public ::testing::Test {
 protected:
  // ReadKey blocks when no key is left, so count must not exceed the keys the typed bytes give.
  std::string ReadKeys(PosixConsole& console, size_t count) {
    std::string keys;
    for (size_t i = 0; i < count; ++i) keys.push_back(static_cast<char>(console.ReadKey()));
    return keys;
  }
  Pipe keyboard;
  Pipe screen;
};

// テキスト in Shift-JIS and in UTF-8.
const std::string kTextSjis = "\x83\x65\x83\x4c\x83\x58\x83\x67";
const std::string kTextUtf8 = "\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88";

TEST_F(ConsoleTest, BothOutputPathsReachTheScreenInOrderAsBytes) {
  PosixConsole console(keyboard.read_end(), screen.write_end(), Encoding::kPassThrough);
  // The clear comes out with a cursor-home sequence behind it, which the expected text below
  // includes.
  console.WriteDirect("\x1b[2J", 4);
  console.WriteStdout("A\n", 2);
  console.WriteDirect(kTextSjis.data(), 3);
  console.WriteStdout(kTextSjis.data() + 3, kTextSjis.size() - 3);
  console.WriteDirect("\xff", 1);
  EXPECT_EQ(screen.Drain(), "\x1b[2J\x1b[HA\n" + kTextSjis + "\xff");
}

TEST_F(ConsoleTest, Utf8LocaleConvertsOutputAcrossSplitWrites) {
  PosixConsole console(keyboard.read_end(), screen.write_end(), Encoding::kUtf8);
  console.WriteDirect("\x1b[1;1H", 6);
  // Characters are two bytes long, so three bytes are one character and the lead byte of the next.
  // That byte has to wait until the other path brings its second half.
  console.WriteDirect(kTextSjis.data(), 3);  // split inside キ
  console.WriteStdout(kTextSjis.data() + 3, kTextSjis.size() - 3);
  // 0xff starts no Shift-JIS character and comes out as "?", without swallowing the line feed.
  console.WriteStdout("\xff\n", 2);
  EXPECT_EQ(screen.Drain(), "\x1b[1;1H" + kTextUtf8 + "?\n");
}

TEST_F(ConsoleTest, KeysAreDecodedAndSequencesDropped) {
  PosixConsole console(keyboard.read_end(), screen.write_end(), Encoding::kPassThrough);
  keyboard.Put("1\r\x1b[A\x7f\n\x1bOPq\x83\x65");
  // The two sequences give nothing, 0x7f becomes backspace and the lone line feed becomes Enter,
  // which leaves seven keys. The literal is split because "e" would be read as another hex digit.
  EXPECT_EQ(ReadKeys(console, 7), "1\r\x08\rq\x83" "e");
  EXPECT_FALSE(console.KeyWaiting());
  EXPECT_EQ(screen.Drain(), "");  // no echo
}

TEST_F(ConsoleTest, Utf8LocaleConvertsTypedText) {
  PosixConsole console(keyboard.read_end(), screen.write_end(), Encoding::kUtf8);
  keyboard.Put(kTextUtf8 + "\r");
  // Twelve UTF-8 bytes become four characters of two bytes, handed out one byte per call, and
  // Enter makes nine.
  EXPECT_EQ(ReadKeys(console, 9), kTextSjis + "\r");
}

// Checks for a key every millisecond, up to five thousand checks, until
// one is waiting (a lone Esc's wait has to pass first); with
// `after_quiet_waits` each check follows an event wait that found the
// input quiet.
bool KeyWaitingSoon(PosixConsole& console, bool after_quiet_waits) {
  for (int tries = 0; tries < 5000; ++tries) {
    if (after_quiet_waits) console.NoteInputReadiness(false);
    if (console.KeyWaiting()) return true;
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

TEST_F(ConsoleTest, LoneEscComesAfterTheWait) {
  PosixConsole console(keyboard.read_end(), screen.write_end(), Encoding::kPassThrough);
  keyboard.Put("\x1b");
  EXPECT_EQ(console.ReadKey(), 0x1b);

  // KeyWaiting never blocks; once the wait has passed it reports the Esc.
  keyboard.Put("\x1b");
  ASSERT_TRUE(KeyWaitingSoon(console, false));
  EXPECT_EQ(console.ReadKey(), 0x1b);
  EXPECT_FALSE(console.KeyWaiting());
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// An event wait that found the input quiet spares the next key checks their
// look at it; the key typed meanwhile stays there for the check after the
// next wait, which finds it readable.  Reading or waiting for a key always
// looks.
TEST_F(ConsoleTest, AWaitThatFoundTheInputQuietSparesTheKeyCheckUntilAWaitFindsItReadable) {
  PosixConsole console(keyboard.read_end(), screen.write_end(), Encoding::kPassThrough);
  console.NoteInputReadiness(false);
  keyboard.Put("x");
  EXPECT_FALSE(console.KeyWaiting());
  EXPECT_TRUE(Readable(keyboard.read_end())) << "the quiet check read the input";
  console.NoteInputReadiness(true);
  EXPECT_TRUE(console.KeyWaiting());
  EXPECT_EQ(console.ReadKey(), 'x');

  console.NoteInputReadiness(false);
  keyboard.Put("y");
  EXPECT_EQ(console.ReadKey(), 'y');
  console.NoteInputReadiness(false);
  keyboard.Put("z");
  EXPECT_TRUE(console.KeyWithin(0));
  EXPECT_EQ(console.ReadKey(), 'z');
}

// A lone Esc read before the wait is a key only once its escape wait has
// passed, when nothing is left to read: a wait that found the input quiet
// must not hide it.
TEST_F(ConsoleTest, AnEscReadBeforeAQuietWaitStillComesAfterItsWait) {
  PosixConsole console(keyboard.read_end(), screen.write_end(), Encoding::kPassThrough);
  keyboard.Put("\x1b");
  EXPECT_FALSE(console.KeyWaiting());  // the byte is read; its wait begins
  ASSERT_TRUE(KeyWaitingSoon(console, true));
  EXPECT_EQ(console.ReadKey(), 0x1b);
}

TEST_F(ConsoleTest, KeyWaitingDoesNotBlockAndSeesTypedKeys) {
  PosixConsole console(keyboard.read_end(), screen.write_end(), Encoding::kPassThrough);
  EXPECT_FALSE(console.KeyWaiting());
  EXPECT_EQ(console.InputDescriptor(), keyboard.read_end());
  keyboard.Put("\x1b[B");  // a whole sequence is no key
  EXPECT_FALSE(console.KeyWaiting());
  keyboard.Put("x");
  EXPECT_TRUE(console.KeyWaiting());
  EXPECT_EQ(console.ReadKey(), 'x');
}

TEST_F(ConsoleTest, EndOfInputEndsTheProgram) {
  PosixConsole console(keyboard.read_end(), screen.write_end(), Encoding::kPassThrough);
  testing::ProgramExitGuard guard;
  keyboard.Put("k");
  keyboard.CloseWrite();
  // A key typed before the end is still delivered; only the next read meets the end of input.
  EXPECT_EQ(console.ReadKey(), 'k');
  try {
    console.ReadKey();
    FAIL() << "ReadKey returned after the end of input";
  } catch (const ProgramExit& exit) {
    EXPECT_EQ(exit.status, -1);
  }
  EXPECT_FALSE(console.KeyWaiting());
  // poll ignores a negative descriptor, so a caller can pass this value on without being woken
  // again and again by the closed input.
  EXPECT_EQ(console.InputDescriptor(), -1);
}

// After a stop and continue the screen is drawn again from what both paths
// wrote since the last clear, in the order written, as the terminal got it.
TEST_F(ConsoleTest, RedrawReplaysBothPathsSinceTheLastClear) {
  struct Case {
    Encoding encoding;
    std::string text;  // kTextSjis as the terminal gets it
  };
  for (const Case& c : {Case{Encoding::kPassThrough, kTextSjis}, Case{Encoding::kUtf8, kTextUtf8}}) {
    SCOPED_TRACE(c.encoding == Encoding::kUtf8 ? "UTF-8" : "pass-through");
    PosixConsole console(keyboard.read_end(), screen.write_end(), c.encoding);
    console.WriteStdout("banner\n", 7);
    console.WriteDirect("\x1b[2J", 4);
    console.WriteStdout("title\n", 6);
    console.WriteDirect("\x1b[24;15H", 8);
    console.WriteDirect(kTextSjis.data(), 3);  // split inside キ
    console.WriteStdout(kTextSjis.data() + 3, kTextSjis.size() - 3);
    console.WriteDirect("\x1b[24;40H", 8);
    // Throws away the first drawing so that only the redraw is compared.
    screen.Drain();
    console.RedrawScreen();
    // The banner came before the clear and is gone. Home appears twice: once after the redraw's
    // clear and once at the start of the replayed text.
    EXPECT_EQ(screen.Drain(), "\x1b[2J\x1b[H\x1b[Htitle\n\x1b[24;15H" + c.text + "\x1b[24;40H");
  }
}

// A redraw asked for (by a signal's handler) comes from the program's own
// thread: at once when it waits for a key, after its end when a command has
// the terminal, and never while the command runs.
TEST_F(ConsoleTest, AskedRedrawWakesTheKeyWaitOrWaitsForTheCommandsEnd) {
  PosixConsole console(keyboard.read_end(), screen.write_end(), Encoding::kPassThrough);
  console.WriteDirect("\x1b[2J", 4);
  console.WriteStdout("menu\n", 5);
  screen.Drain();

  console.SuspendForCommand();
  console.RequestRedraw();
  EXPECT_FALSE(console.KeyWaiting());
  EXPECT_EQ(screen.Drain(), "") << "the command has the screen";
  console.ResumeAfterCommand();
  // Clear and home, then what was written since the clear (the home the
  // console added after it among them).
  const std::string kRedrawn = "\x1b[2J\x1b[H\x1b[Hmenu\n";
  EXPECT_EQ(screen.Drain(), kRedrawn);

  // From another thread while the program waits for a key: the wait wakes,
  // draws, and goes on waiting for the key.
  std::thread other([&console] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    console.RequestRedraw();
  });
  std::string drawn;
  std::thread typist([&] {
    for (int i = 0; i < 200 && drawn.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      drawn = screen.Drain();
    }
    keyboard.Put("k");
  });
  EXPECT_EQ(console.ReadKey(), 'k');
  other.join();
  typist.join();
  EXPECT_EQ(drawn, kRedrawn);
}

}  // namespace
}  // namespace tq
