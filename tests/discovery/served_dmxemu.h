// dmxemu serving its node, for the tests that look at the tree it lays out.
#ifndef DMX_TESTS_SERVED_DMXEMU_H
#define DMX_TESTS_SERVED_DMXEMU_H

#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// dmxemu serving its node (no command), with standard output read line by
// line; stopped with SIGTERM.
class ServedDmxemu {
public:
    explicit ServedDmxemu(std::vector<std::string> args)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        args.insert(args.begin(), DMXEMU_PATH);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = fdopen(out[0], "r");
    }
    ~ServedDmxemu() { Stop(); }
    // The next line of its standard output, without the line end; "" at the end.
    std::string Line()
    {
        char buf[4096];
        if (!out_ || !std::fgets(buf, sizeof buf, out_))
            return "";
        std::string line(buf);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        return line;
    }
    // Its exit status.
    int Stop()
    {
        int status = -1;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        if (out_)
            std::fclose(out_);
        out_ = nullptr;
        return status;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

#endif
