// Stands in for systemctl in a private mount namespace: writes its
// arguments, one a line, to /tmp/systemctl.args and exits with 0, or with 5
// when asked for "fail.service".
#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    FILE *f = std::fopen("/tmp/systemctl.args", "we");
    if (f == nullptr) return 1;
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::fprintf(f, "%s\n", argv[i]);
        if (std::strcmp(argv[i], "fail.service") == 0) status = 5;
    }
    std::fclose(f);
    return status;
}
