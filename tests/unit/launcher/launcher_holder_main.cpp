// Stands in for another program that holds the portal's port: listens on 127.0.0.1,
// prints the port it got, and waits to be stopped.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  const auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 0);
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), port});
  std::cout << acceptor.local_endpoint().port() << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
