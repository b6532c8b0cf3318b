#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

namespace korvalinth {
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
}  // namespace korvalinth
