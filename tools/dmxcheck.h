// The check program shared by widgetcheck and linecheck, which differ only in
// the interface kind they look for.
#ifndef ENTTECDMXUSB_DMXCHECK_H
#define ENTTECDMXUSB_DMXCHECK_H

#include <cstdio>
#include <iostream>
#include <string>

#include <unistd.h>

#include "enttecdmxusb.h"
#include <enttec/discovery.h>

inline int dmxcheck(_EnttecInterfaces kind, int argc, char** argv)
{
    if (argc != 2) {
        const char* name = argc > 0 ? argv[0] : "";
        printf("Usage : %s peripherique\n", name);
        printf("Exemple : %s /dev/ttyUSB0\n", name);
        return 1;
    }
    printf("Peripherique : %s\n\n", argv[1]);

    // Construction opens the node and, for a DMX USB PRO, detects it. The
    // reader's diagnostics are C prints; std::cout stays synchronised with C
    // stdio, so everything comes out in the order it happens.
    EnttecDMXUSB interface(kind, std::string(argv[1]));
    if (interface.IsAvailable()) {
        std::string config = interface.GetConfiguration();
        std::string name = interface.GetNomInterface();
        std::cout << "Interface " << name << " detectee" << std::endl;
        std::cout << config << std::endl;
    } else {
        std::cout << "Interface non detectee !" << std::endl;
        // A node another program holds was left alone: say who has it.
        const auto holder = enttec::FindNodeLockHolder(argv[1]);
        if (holder && holder->pid != getpid())
            fprintf(stderr, "%s: %s: in use by PID %d (%s)\n", argv[0], argv[1], holder->pid,
                    holder->name.empty() ? "?" : holder->name.c_str());
    }
    return 0;
}

#endif
