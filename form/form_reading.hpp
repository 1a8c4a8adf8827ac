#pragma once
// Reading a request body as multipart/form-data.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "form/body_source.hpp"
#include "form/form.hpp"
#include "os/build_rules.hpp"

namespace form {

struct ReadSettings {
  std::int64_t maxMemory;             // budget for file parts held in memory
  std::string tempDir;                // where larger parts go
  const os::BuildRules* rules;
};

// Reads the body when contentType is multipart/form-data with a boundary and rawQuery holds
// no malformed percent escape. Gives the form only when the whole body was read; on any
// failure every temporary file made for it is already removed.
boost::asio::awaitable<std::unique_ptr<Form>> readMultipartForm(
    BodySource& body, std::string_view contentType, std::string_view rawQuery,
    const ReadSettings& settings, std::error_code& ec);

}  // namespace form
