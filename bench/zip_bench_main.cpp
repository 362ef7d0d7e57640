// Writes the archive of a folder with Pelquin's archive writer and reports its time and memory:
//   pelquin_zip_bench <folder> <archive>
// prints one line: seconds=<s> idle_rss_kib=<k> peak_rss_kib=<k> result=<ok|stopped>
#include "server/ZipArchive.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

namespace {

long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <folder> <archive>\n", argv[0]);
        return 2;
    }
    const long idle = status_kib("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    try {
        const bool done = pelquin::ZipArchive::write(argv[1], argv[2], [] { return true; });
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        std::printf("seconds=%.3f idle_rss_kib=%ld peak_rss_kib=%ld result=%s\n", elapsed.count(),
                    idle, status_kib("VmHWM"), done ? "ok" : "stopped");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
