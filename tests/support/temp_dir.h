// A fresh temporary folder, removed with everything in it when it goes out of scope.
#pragma once

#include <string>

namespace zelk::testsupport {

struct TempDir {
    // Creates <tmp>/<stem>-XXXXXX; path() is empty when that fails.
    explicit TempDir(const std::string& stem = "zelk-test");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::string& path() const { return dir; }
    // path() + "/" + name
    std::string file(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
};

}  // namespace zelk::testsupport
