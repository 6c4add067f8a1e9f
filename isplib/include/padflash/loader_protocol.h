#pragma once
// The ISP loader's protocol, the one place that knows it: every request and
// reply is a feature report of exactly ReportLength bytes, byte 0 the report
// ID. The library, the window's flash dump, padsim's loader and the tests'
// fakes all build and read reports with what is here.
//
// The builders write only the bytes their request defines; whatever a
// buffer held in the others goes out again (the library's exports reuse one
// buffer for every request, and its bytes 6 to 8 travel that way).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace padflash::loader {

inline constexpr std::size_t ReportLength = 265;
inline constexpr std::size_t FlashSize = 65536;
inline constexpr std::size_t PageSize = 256;
inline constexpr std::size_t PageCount = FlashSize / PageSize;

// Requests other than a page write go on the command report; a page write
// and the page that a read request selects come on the data report.
inline constexpr std::uint8_t DataReportId = 1;
inline constexpr std::uint8_t CommandReportId = 2;

inline constexpr std::uint8_t CmdErase = 0xA7;
inline constexpr std::uint8_t CmdWrite = 0xA8;
inline constexpr std::uint8_t CmdExit = 0xA9;
inline constexpr std::uint8_t CmdRead = 0xAA;

// Where things are in a report.
inline constexpr std::size_t ReportIdOffset = 0;
inline constexpr std::size_t CommandOffset = 1;
inline constexpr std::size_t PageNumberOffset = 2;
// The page's length, 24 bits little-endian, in a write or read request.
inline constexpr std::size_t LengthOffset = 3;
// The bytes of a request header: report ID, command, page, length.
inline constexpr std::size_t RequestHeaderLength = LengthOffset + 3;
// The page in a write request, and in a read reply.
inline constexpr std::size_t WriteDataOffset = 9;
inline constexpr std::size_t ReplyDataOffset = 1;

// What a request says, as the loader reads it.
struct Request {
    std::uint8_t reportId = 0;
    std::uint8_t command = 0;
    std::uint8_t page = 0;
};

// Byte 0 and 1: erase the whole flash. `report` holds at least 2 bytes.
inline void putEraseRequest(std::span<std::uint8_t> report) {
    report[ReportIdOffset] = CommandReportId;
    report[CommandOffset] = CmdErase;
}

// Leave ISP mode and start the firmware. `report` holds at least 2 bytes.
inline void putExitRequest(std::span<std::uint8_t> report) {
    report[ReportIdOffset] = CommandReportId;
    report[CommandOffset] = CmdExit;
}

namespace detail {
inline void putPageHeader(std::span<std::uint8_t> report, std::uint8_t reportId, std::uint8_t command,
                          std::uint8_t page) {
    report[ReportIdOffset] = reportId;
    report[CommandOffset] = command;
    report[PageNumberOffset] = page;
    report[LengthOffset] = static_cast<std::uint8_t>(PageSize & 0xFF);
    report[LengthOffset + 1] = static_cast<std::uint8_t>((PageSize >> 8) & 0xFF);
    report[LengthOffset + 2] = static_cast<std::uint8_t>((PageSize >> 16) & 0xFF);
}
} // namespace detail

// Select `page` for the next read reply. `report` holds at least 6 bytes.
inline void putReadRequest(std::span<std::uint8_t> report, std::uint8_t page) {
    detail::putPageHeader(report, CommandReportId, CmdRead, page);
}

// Write `data` into `page`. `report` holds at least WriteDataOffset + PageSize bytes.
inline void putWriteRequest(std::span<std::uint8_t> report, std::uint8_t page,
                            std::span<const std::uint8_t, PageSize> data) {
    detail::putPageHeader(report, DataReportId, CmdWrite, page);
    std::copy(data.begin(), data.end(), report.begin() + WriteDataOffset);
}

// Prepares `report` for fetching the page a read request selected.
inline void selectReadReply(std::span<std::uint8_t> report) { report[ReportIdOffset] = DataReportId; }

// The page in a read reply of at least ReplyDataOffset + PageSize bytes.
inline std::span<const std::uint8_t, PageSize> replyPage(std::span<const std::uint8_t> reply) {
    return reply.subspan<ReplyDataOffset, PageSize>();
}

// The loader's reply to a read: the data report carrying `page`.
inline void putReadReply(std::span<std::uint8_t> reply, std::span<const std::uint8_t, PageSize> page) {
    reply[ReportIdOffset] = DataReportId;
    std::copy(page.begin(), page.end(), reply.begin() + ReplyDataOffset);
}

// Report ID, command and page of a request of at least 3 bytes.
inline Request parseRequest(std::span<const std::uint8_t> report) {
    return Request{report[ReportIdOffset], report[CommandOffset], report[PageNumberOffset]};
}

// The page data of a write request of at least WriteDataOffset + PageSize bytes.
inline std::span<const std::uint8_t, PageSize> writeRequestData(std::span<const std::uint8_t> report) {
    return report.subspan<WriteDataOffset, PageSize>();
}

inline bool isErase(const Request& r) { return r.reportId == CommandReportId && r.command == CmdErase; }
inline bool isExit(const Request& r) { return r.reportId == CommandReportId && r.command == CmdExit; }
inline bool isReadRequest(const Request& r) { return r.reportId == CommandReportId && r.command == CmdRead; }
inline bool isWrite(const Request& r) { return r.reportId == DataReportId && r.command == CmdWrite; }

// The offset of `page` in the flash.
inline constexpr std::size_t pageAddress(std::size_t page) { return page * PageSize; }

} // namespace padflash::loader
