// Asio and Beast, compiled once for the whole program (separate compilation is on globally).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
