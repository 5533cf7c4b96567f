#pragma once

// Readers several test programs share, defined once so that their files can share a unity group.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "database/uPgConnection.hpp"

// The whole file; empty when it cannot be read.
inline std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first column of the first row, "NULL" for no row or a null.
inline std::string Scalar(TPgConnection& conn, const std::string& sql, const std::vector<TPgParam>& params = {}) {
    const TPgResultSet rs = conn.Exec(sql, params);
    return rs.Rows() > 0 && !rs.IsNull(0, 0) ? std::string(rs.Value(0, 0)) : std::string("NULL");
}
