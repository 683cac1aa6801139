// A stand-in for a downloaded release: writes what it is into "ran" beside the file it runs from,
// as "<its /proc/self/exe>\n<its arguments, one a line>\ntag <the last line of its own bytes>\n"
// (a release made from it has a line appended that names it). Written whole, then renamed.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return 1;
  const std::string exe(buf, static_cast<std::size_t>(n));
  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  while (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
  const std::string tag = bytes.substr(bytes.find_last_of('\n') + 1);

  std::string record = exe + "\n";
  for (int i = 1; i < argc; ++i) record += std::string(argv[i]) + "\n";
  record += "tag " + tag + "\n";
  const std::string folder = exe.substr(0, exe.find_last_of('/'));
  const std::string part = folder + "/ran.part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << record;
    if (!out.flush()) return 1;
  }
  return ::rename(part.c_str(), (folder + "/ran").c_str()) == 0 ? 0 : 1;
}
