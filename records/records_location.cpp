// Which records a data directory uses: a line's PostgreSQL server (the
// environment, else the station settings file) or its own SQLite file.

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <fstream>
#include <sstream>

#include "records/records_backend.h"
#include "runtime/json.h"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// Tests the prefix alone, in lower case; host, port and database are left unchecked. Starting
// rfind at position 0 lets it match at the beginning or not at all.
bool is_postgresql_url(const std::string& url) {
    return url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
}

// The name in from opens the message, so the reader knows which setting holds the bad URL. The URL
// itself enters the message through url_without_password.
records_location server_at(const std::string& url, const std::string& from) {
    records_location location;
    if (!is_postgresql_url(url)) {
        location.what = records_location::invalid;
        location.why =
            from + ": the records URL is not a postgresql:// URL: " + url_without_password(url);
        return location;
    }
    location.what = records_location::postgresql;
    location.url = url;
    return location;
}

}  // namespace

fs::path station_settings_file(const fs::path& directory) {
    return directory / "station.json";
}

std::string url_without_password(const std::string& url) {
    std::string out = url;
    // user:password@ in the authority.
    if (const auto scheme = out.find("://"); scheme != std::string::npos) {
        // The authority ends at the first / or ? after the scheme, so an @ later in the path or
        // parameters is not taken for the end of the user part. In u:pw@h/db the colon is at 1 and
        // the @ at 4; erasing 3 characters leaves u@h/db.
        const auto start = scheme + 3;
        auto end = out.find_first_of("/?", start);
        if (end == std::string::npos) end = out.size();
        const auto at = out.rfind('@', end);
        if (at != std::string::npos && at >= start) {
            const auto colon = out.find(':', start);
            if (colon != std::string::npos && colon < at) out.erase(colon, at - colon);
        }
    }
    // password=... among the parameters.
    if (const auto query = out.find('?'); query != std::string::npos) {
        std::string kept = out.substr(0, query);
        std::stringstream parameters(out.substr(query + 1));
        std::string parameter;
        // The first parameter kept gets the ? and later ones an &: ?password=x&host=h becomes
        // ?host=h. With no parameter kept, the ? goes too.
        char separator = '?';
        while (std::getline(parameters, parameter, '&')) {
            if (parameter.rfind("password=", 0) == 0) continue;
            kept += separator + parameter;
            separator = '&';
        }
        out = kept;
    }
    return out;
}

std::string records_location::shown() const {
    switch (what) {
        case sqlite:
            return file.string();
        case postgresql:
            return url_without_password(url);
        case invalid:
            break;
    }
    return "(no records: " + why + ")";
}

std::string default_station_name() {
    // Zero-filled, with one byte held back from gethostname, so a name cut to fit is still
    // terminated. On failure the result is empty text.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return host;
}

namespace {

// Leases hold 1 to this many addresses.
constexpr long long largest_lease = 1'000'000;

// The station settings of a directory: its object (empty when there is no
// file), or null with the reason.
std::optional<json> station_settings(const fs::path& settings, std::string* why) {
    std::error_code ec;
    // exists() follows links and is false when the target is gone. The is_symlink() test makes
    // such a link count as a file that cannot be read, not as no settings.
    if (!fs::exists(settings, ec) && !fs::is_symlink(settings, ec)) return json::object();
    std::ifstream in(settings, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        *why = settings.string() + ": cannot be read";
        return std::nullopt;
    }
    // With exceptions off, bad text gives a discarded value. An empty file is refused here as
    // well.
    json parsed = json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        *why = settings.string() + ": not a JSON object";
        return std::nullopt;
    }
    // A key may be missing but not of another type, null included. locate_records relies on this:
    // its get and value calls would throw on a wrong type.
    for (const char* key : {"records_url", "station"})
        if (parsed.contains(key) && !parsed[key].is_string()) {
            *why = settings.string() + ": " + key + " is not text";
            return std::nullopt;
        }
    if (parsed.contains("station") && parsed["station"].get<std::string>().empty()) {
        *why = settings.string() + ": station is not a name";
        return std::nullopt;
    }
    // 8.0 is a float to the parser and is refused. An unsigned number too large for long long
    // turns negative in the conversion and fails the lower bound.
    if (parsed.contains("lease_size") &&
        (!parsed["lease_size"].is_number_integer() || parsed["lease_size"].get<long long>() < 1 ||
         parsed["lease_size"].get<long long>() > largest_lease)) {
        *why = settings.string() + ": lease_size is not a whole number from 1 to " + std::to_string(largest_lease);
        return std::nullopt;
    }
    return parsed;
}

}  // namespace

records_location locate_records(const fs::path& directory) {
    const fs::path file = station_settings_file(directory);
    records_location location;
    // Read before the environment is looked at, because the station name and lease size come from
    // here too: a broken file gives an invalid location even when the environment names a server.
    const auto settings = station_settings(file, &location.why);
    if (!settings) {
        location.what = records_location::invalid;
        return location;
    }
    // An empty variable counts as unset. An empty records_url in the file does not: it reaches
    // server_at and gives an invalid location.
    if (const char* url = std::getenv("CORVANE_RECORDS_URL"); url && *url)
        location = server_at(url, "CORVANE_RECORDS_URL");
    else if (settings->contains("records_url"))
        location = server_at((*settings)["records_url"].get<std::string>(), file.string());
    else
        location.file = directory / "records.sqlite";
    // Set after the choice above, since server_at returns a whole new location that would
    // overwrite both.
    location.station = settings->value("station", default_station_name());
    location.lease_size = settings->value("lease_size", 64LL);
    return location;
}

}  // namespace corvane
