// What every query function returns: a coroutine that ends with its result or its error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/result.h"

namespace druid {

template <class T>
using Async = boost::asio::awaitable<platform::Result<T>>;

}  // namespace druid
