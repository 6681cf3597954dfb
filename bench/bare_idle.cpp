// bare_idle.cpp - the smallest program that links and initialises what the
// core does (wxWidgets base, Boost.System and Filesystem, TinyXML) and runs
// one Boost.Asio I/O thread; the benchmark compares its idle memory with the
// core's. Prints "ready" and runs until SIGTERM or SIGINT.
#include <boost/asio/io_service.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/filesystem/operations.hpp>
#include <tinyxml.h>
#include <wx/init.h>

#include <csignal>
#include <cstdio>
#include <thread>

int main() {
    wxInitialize();
    boost::system::error_code error;
    const boost::filesystem::path self = boost::filesystem::canonical("/proc/self/exe", error);
    TiXmlDocument document;
    document.Parse("<Oxlet/>");

    boost::asio::io_service service;
    boost::asio::signal_set signals(service, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code &, int) { service.stop(); });
    std::thread io([&] { service.run(); });
    std::printf("ready %s\n", self.string().c_str());
    std::fflush(stdout);
    io.join();
    wxUninitialize();
    return 0;
}
