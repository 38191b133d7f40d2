// Runs a fuzz target (LLVMFuzzerTestOneInput) over seeded random inputs, so
// every fuzz target runs briefly and repeatably in the normal test run.
// Options: --runs N (default 10000), --seed S (default 1), --max-len L
// (default 4096), and files given as arguments (or every file of a folder
// given) are run first as a corpus.
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    unsigned long runs = 10000, seed = 1, max_len = 4096;
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--runs") && i + 1 < argc) runs = strtoul(argv[++i], nullptr, 0);
        else if (!strcmp(argv[i], "--seed") && i + 1 < argc) seed = strtoul(argv[++i], nullptr, 0);
        else if (!strcmp(argv[i], "--max-len") && i + 1 < argc) max_len = strtoul(argv[++i], nullptr, 0);
        else if (DIR *dir = opendir(argv[i])) {
            std::vector<std::string> in_dir;
            while (const dirent *e = readdir(dir))
                if (e->d_name[0] != '.') in_dir.push_back(std::string(argv[i]) + "/" + e->d_name);
            closedir(dir);
            std::sort(in_dir.begin(), in_dir.end());
            files.insert(files.end(), in_dir.begin(), in_dir.end());
        } else files.push_back(argv[i]);
    }
    for (const std::string &name : files) {
        const char *f = name.c_str();
        FILE *fp = fopen(f, "rb");
        if (!fp) { perror(f); return 2; }
        std::vector<uint8_t> buf;
        int c;
        while ((c = fgetc(fp)) != EOF) buf.push_back(uint8_t(c));
        fclose(fp);
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> buf;
    for (unsigned long r = 0; r < runs; r++) {
        // Mostly short inputs, some long ones; bytes biased towards the
        // printable range and a few structural characters.
        size_t len = (rng() % 8 == 0) ? rng() % (max_len + 1) : rng() % 96;
        buf.resize(len);
        int mode = int(rng() % 3);
        for (size_t i = 0; i < len; i++) {
            uint64_t v = rng();
            if (mode == 0) buf[i] = uint8_t(v);
            else if (mode == 1) buf[i] = uint8_t(32 + v % 95);
            else {
                static const char pool[] = "{}[]\":,0123456789.-e \r\n\x1b[3~ABCD\t\x7f\bnulltruefalse";
                buf[i] = uint8_t(pool[v % (sizeof pool - 1)]);
            }
        }
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
    printf("fuzz: %lu random inputs (seed %lu) and %zu files, no failure\n", runs, seed, files.size());
    return 0;
}
