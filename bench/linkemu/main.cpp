// vostrel-linkemu: a long, throttled link between a local port and a server, for the benchmarks and
// for trying the program by hand.
//   vostrel-linkemu --to HOST:PORT [--listen PORT] [--port-file FILE] [--delay-ms MS]
//                   [--connection-rate BITS] [--total-rate BITS]
//                   [--cut-down-after BYTES] [--cut-connections N,N,...]
// Rates are bits per second with an optional k, M or G ("16M"). The delay is one way, in each direction.
// It runs until SIGINT or SIGTERM and then prints what it passed: connections, bytes each way, cuts.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "linkemu.h"

namespace {

int Usage() {
    std::cerr << "usage: vostrel-linkemu --to HOST:PORT [--listen PORT] [--port-file FILE] [--delay-ms MS]\n"
                 "       [--connection-rate BITS] [--total-rate BITS] [--cut-down-after BYTES]\n"
                 "       [--cut-connections N,N,...]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    using namespace vr::bench;
    std::string host, portFile;
    int targetPort = 0, listenPort = 0;
    TLinkShape shape;
    std::int64_t cutDown = -1;
    std::set<int> cutConnections;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string name = argv[i];
            if (i + 1 >= argc)
                return Usage();
            const std::string value = argv[++i];
            if (name == "--to") {
                const auto colon = value.rfind(':');
                if (colon == std::string::npos)
                    return Usage();
                host = value.substr(0, colon);
                targetPort = std::stoi(value.substr(colon + 1));
            } else if (name == "--listen") {
                listenPort = std::stoi(value);
            } else if (name == "--port-file") {
                portFile = value;
            } else if (name == "--delay-ms") {
                shape.delayMs = std::stoi(value);
            } else if (name == "--connection-rate") {
                shape.connectionBytesPerSecond = BitRateToBytes(value);
            } else if (name == "--total-rate") {
                shape.totalBytesPerSecond = BitRateToBytes(value);
            } else if (name == "--cut-down-after") {
                cutDown = std::stoll(value);
            } else if (name == "--cut-connections") {
                std::stringstream list(value);
                for (std::string n; std::getline(list, n, ',');)
                    cutConnections.insert(std::stoi(n));
            } else {
                return Usage();
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "vostrel-linkemu: " << e.what() << "\n";
        return Usage();
    }
    if (host.empty() || targetPort <= 0)
        return Usage();

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before any thread starts, so only sigwait below receives them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        TLinkEmulator link(
            host, targetPort, shape,
            [&](int connection) {
                TLinkCut cut;
                if (cutConnections.empty() || cutConnections.count(connection))
                    cut.downAfter = cutDown;
                return cut;
            },
            listenPort);
        if (!portFile.empty()) {
            // Written whole under another name first: a reader never sees half a number.
            const std::string partial = portFile + ".part";
            std::ofstream(partial) << link.Port() << "\n";
            std::rename(partial.c_str(), portFile.c_str());
        }
        std::cout << "port=" << link.Port() << std::endl;
        int received = 0;
        sigwait(&signals, &received);
        std::cout << "connections=" << link.Connections() << " up=" << link.BytesUp()
                  << " down=" << link.BytesDown() << " cuts=" << link.Cuts() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "vostrel-linkemu: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
