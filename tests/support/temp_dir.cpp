/*
 * Creates a uniquely named folder in the constructor and deletes its tree in the destructor.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace zelk::testsupport {

TempDir::TempDir(const std::string& stem)
{
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty())
        base = "/tmp";
    std::string pattern = base + "/" + stem + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()))
        dir = buf.data();
}

TempDir::~TempDir()
{
    if (!dir.empty()) {
        // With an error code, a failed removal is not thrown from the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

}  // namespace zelk::testsupport
