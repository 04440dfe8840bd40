// sorvel_burst_probe SERVER: one JackBurstProbe on the JACK server SERVER, in
// a process of its own. libjack serves one server per process: a process
// with clients on two servers sees the first one's graph through both, so a
// measure with a probe on each of two servers runs one of these per server.
//
// Prints "ready MOUTH EAR PERIOD RATE" (the probe's port names, the server's
// period and rate) once the probe runs, or "failed REASON" and ends. Then
// reads commands on standard input, one a line:
//
//   connect FROM TO         "connect 1" when the server connected them (or had), else "connect 0"
//   disconnect FROM TO      "disconnect 1" when the server disconnected them, else "disconnect 0"
//   bursts INTERVAL         bursts every INTERVAL frames from the next cycle
//                           on (0: no more); "bursts INTERVAL"
//   counts                  "counts BURSTS ONSETS": the events so far
//   events burst|onset N    one "event FRAME CYCLEFRAME MICROSECONDS
//                           CYCLEMICROSECONDS LAGMICROSECONDS" line per event
//                           from the N-th on (JackBurstProbe::Event), then
//                           "events end"
//   dropped                 "dropped N": the events that found the table full
//   quit

#include "support/JackBurstProbe.h"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

using sorvel::test::JackBurstProbe;

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: sorvel_burst_probe SERVER\n");
        return 2;
    }
    std::string failure;
    const auto probe = JackBurstProbe::open(argv[1], failure);
    if (!probe) {
        std::cout << "failed " << failure << std::endl;
        return 1;
    }
    std::cout << "ready " << probe->mouth() << " " << probe->ear() << " " << probe->periodFrames() << " "
              << probe->sampleRate() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream fields(line);
        std::string command;
        fields >> command;
        if (command == "connect" || command == "disconnect") {
            std::string from, to;
            fields >> from >> to;
            const bool done = command == "connect" ? probe->connect(from, to) : probe->disconnect(from, to);
            std::cout << command << " " << done << std::endl;
        } else if (command == "bursts") {
            uint32_t interval = 0;
            fields >> interval;
            if (interval == 0)
                probe->stopBursts();
            else
                probe->startBursts(interval);
            std::cout << "bursts " << interval << std::endl;
        } else if (command == "counts") {
            std::cout << "counts " << probe->burstCount() << " " << probe->onsetCount() << std::endl;
        } else if (command == "events") {
            std::string kind;
            size_t from = 0;
            fields >> kind >> from;
            for (const auto& event : kind == "burst" ? probe->bursts(from) : probe->onsets(from))
                std::cout << "event " << event.frame << " " << event.cycleFrame << " " << event.microseconds << " "
                          << event.cycleMicroseconds << " " << event.lagMicroseconds << "\n";
            std::cout << "events end" << std::endl;
        } else if (command == "dropped") {
            std::cout << "dropped " << probe->eventsDropped() << std::endl;
        } else if (command == "quit") {
            break;
        }
    }
    return 0;
}
