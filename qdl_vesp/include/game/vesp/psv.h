// Pipe-separated tables: the patch service's version and CDN tables, the installation info and
// the install manifests. A table is a header of typed columns ("name!TYPE:width" joined by '|'),
// optional "## name = values" metadata and '#' comments, then one row per line, cells trimmed, no
// quoting. Each table kind declares its row structure and binds members to columns by name
// through typed fields; SimpleManifest reads a whole table into a list of rows.
//
// Every failure is an error record on the channel "PSVReaderWriter" naming the table ("(unknown)"
// unless its owner set a name) and the line, counted over non-blank lines only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qdl_base/source/base/text_utils.h"
#include "qdl_vesp/include/game/vesp/key.h"

namespace vesp {

enum PSVColumnEncoding : int {
    PSV_COLUMN_STRING = 1,
    PSV_COLUMN_DEC = 2,
    PSV_COLUMN_HEX = 3,
};

enum PSVFieldFlags : uint32_t {
    PSV_FIELD_REQUIRED = 1,         // the column must exist and no cell may be empty
    PSV_FIELD_ANY_ENCODING = 2,     // a text or text-list field takes a column of any type
    PSV_FIELD_WRITE_DEFAULT = 4,    // the write half writes default values too
    PSV_FIELD_COLUMN_REQUIRED = 8,  // the column must exist, cells may be empty
};

struct PSVColumn {
    std::string name;
    int encoding = PSV_COLUMN_STRING;
    uint32_t index = 0;
    uint32_t width = 0;
};

// One "## name = v1 v2" line; entries stay in file order and a repeated name gives a second one.
struct PSVMetadata {
    std::string name;
    std::vector<std::string> values;
};

class PSVHeader {
public:
    // A header-phase line: "##" metadata, a '#' comment (accepted, ignored), else the column
    // header. False for a malformed metadata line, a malformed header, or a second header.
    bool ParseLine(const char* line);
    // "## name = values"; "##" and blanks alone add nothing. False without '='.
    bool ParseMetadata(const char* line);
    // Drops the columns (the metadata stays).
    void Clear();

    bool HasColumns() const { return m_hasColumns; }
    uint32_t GetNumColumns() const { return static_cast<uint32_t>(m_columns.size()); }
    const std::vector<PSVColumn>& Columns() const { return m_columns; }
    const std::vector<PSVMetadata>& Metadata() const { return m_metadata; }
    // The first entry of exactly that name (case-sensitive), or null.
    const PSVMetadata* FindMetadata(const char* name) const;
    // How many metadata names begin "tag-"; the first ones, up to capacity, go to out in file order.
    uint32_t GetTagNames(const char** out, uint32_t capacity) const;

private:
    std::vector<PSVColumn> m_columns;
    std::vector<PSVMetadata> m_metadata;
    bool m_hasColumns = false;
};

// The column descriptions of a header line; false (and out emptied) on any malformed column.
bool ParsePsvHeaderColumns(const char* line, std::vector<PSVColumn>* out);

namespace internal {

// How one member type reads and writes cells: which columns it takes, its default width and
// type for the write half, how it reads a non-empty cell (length bytes, not terminated) and how
// it writes one (the text when it fits, with a terminator; returns the length it needs). Defined
// for std::string, a list of strings, bool, uint32_t, uint64_t and Key.
template <class T>
struct PSVCodec;

#define VESP_PSV_CODEC(T)                                                                          \
    template <>                                                                                    \
    struct PSVCodec<T> {                                                                           \
        static bool Accepts(const PSVColumn& column, uint32_t flags);                              \
        static uint32_t DefaultWidth();                                                            \
        static int DefaultEncoding();                                                              \
        static bool Parse(const char* text, size_t length, const PSVColumn& column, T* out);       \
        static uint32_t Format(char* buffer, uint32_t capacity, const PSVColumn& column, const T& value); \
    }
VESP_PSV_CODEC(std::string);
VESP_PSV_CODEC(std::vector<std::string>);
VESP_PSV_CODEC(bool);
VESP_PSV_CODEC(uint32_t);
VESP_PSV_CODEC(uint64_t);
VESP_PSV_CODEC(Key);
#undef VESP_PSV_CODEC

// One typed column of a row structure.
template <class Row>
class PSVFieldBase {
public:
    PSVFieldBase(std::string fieldName, uint32_t fieldFlags) : name(std::move(fieldName)), flags(fieldFlags) {}
    virtual ~PSVFieldBase() = default;

    virtual bool Parse(const char* text, size_t length, const PSVColumn& column, Row& row) = 0;
    // 0 and nothing written for a default member without PSV_FIELD_WRITE_DEFAULT; else the text
    // when it fits, and the length it needs.
    virtual uint32_t Format(char* buffer, uint32_t capacity, const PSVColumn& column, const Row& row) const = 0;
    virtual bool AcceptsColumn(const PSVColumn& column) const = 0;
    virtual uint32_t DefaultWidth() const = 0;
    virtual int DefaultEncoding() const = 0;
    virtual bool IsDefault(const Row& row) const = 0;
    virtual void SetDefault(Row& row) const = 0;

    std::string name;
    uint32_t flags;
    int index = -1;
    bool seen = false;
};

// A field over a data member.
template <class Row, class T>
class PSVField : public PSVFieldBase<Row> {
public:
    PSVField(std::string fieldName, T Row::*member, uint32_t fieldFlags, T defaultValue)
        : PSVFieldBase<Row>(std::move(fieldName), fieldFlags), m_member(member), m_default(std::move(defaultValue)) {}

    bool Parse(const char* text, size_t length, const PSVColumn& column, Row& row) override {
        if (!PSVCodec<T>::Parse(text, length, column, &(row.*m_member))) return false;
        this->seen = true;
        return true;
    }
    uint32_t Format(char* buffer, uint32_t capacity, const PSVColumn& column, const Row& row) const override {
        if (!(this->flags & PSV_FIELD_WRITE_DEFAULT) && IsDefault(row)) return 0;
        return PSVCodec<T>::Format(buffer, capacity, column, row.*m_member);
    }
    bool AcceptsColumn(const PSVColumn& column) const override { return PSVCodec<T>::Accepts(column, this->flags); }
    uint32_t DefaultWidth() const override { return PSVCodec<T>::DefaultWidth(); }
    int DefaultEncoding() const override { return PSVCodec<T>::DefaultEncoding(); }
    bool IsDefault(const Row& row) const override { return row.*m_member == m_default; }
    void SetDefault(Row& row) const override { row.*m_member = m_default; }

private:
    T Row::*m_member;
    T m_default;
};

// A field whose member is reached through a getter and a setter.
template <class Row, class T>
class PSVFieldGetSet : public PSVFieldBase<Row> {
public:
    using Getter = std::function<T(const Row&)>;
    using Setter = std::function<void(Row&, const T&)>;
    PSVFieldGetSet(std::string fieldName, Getter get, Setter set, uint32_t fieldFlags, T defaultValue)
        : PSVFieldBase<Row>(std::move(fieldName), fieldFlags),
          m_get(std::move(get)),
          m_set(std::move(set)),
          m_default(std::move(defaultValue)) {}

    bool Parse(const char* text, size_t length, const PSVColumn& column, Row& row) override {
        T value{};
        if (!PSVCodec<T>::Parse(text, length, column, &value)) return false;
        m_set(row, value);
        this->seen = true;
        return true;
    }
    uint32_t Format(char* buffer, uint32_t capacity, const PSVColumn& column, const Row& row) const override {
        if (!(this->flags & PSV_FIELD_WRITE_DEFAULT) && IsDefault(row)) return 0;
        return PSVCodec<T>::Format(buffer, capacity, column, m_get(row));
    }
    bool AcceptsColumn(const PSVColumn& column) const override { return PSVCodec<T>::Accepts(column, this->flags); }
    uint32_t DefaultWidth() const override { return PSVCodec<T>::DefaultWidth(); }
    int DefaultEncoding() const override { return PSVCodec<T>::DefaultEncoding(); }
    bool IsDefault(const Row& row) const override { return m_get(row) == m_default; }
    void SetDefault(Row& row) const override { m_set(row, m_default); }

private:
    Getter m_get;
    Setter m_set;
    T m_default;
};

// The line reader shared by every row type.
class PSVReaderWriterBase {
public:
    struct Cell {
        const char* text = nullptr;
        size_t length = 0;
    };

    virtual ~PSVReaderWriterBase() = default;

    // 0: a data row, split into the cell table; 1: another line consumed; 2: an error (logged).
    int ParseLine(const char* line);

    void SetName(std::string name) { m_name = std::move(name); }
    const std::string& GetName() const { return m_name; }
    const PSVHeader& GetHeader() const { return m_header; }
    uint32_t GetLineNumber() const { return m_lineNumber; }

protected:
    // Binds the fields to the header's columns (run after every header-phase line).
    virtual bool BindColumns() = 0;

    PSVHeader m_header;
    std::string m_name = "(unknown)";
    uint32_t m_lineNumber = 0;
    std::vector<Cell> m_cells;
};

// Error records of the readers (channel "PSVReaderWriter").
void LogIncorrectType(const std::string& table, const std::string& column);
void LogMissingColumn(const std::string& table, const std::string& field);
void LogMissingData(const std::string& table, uint32_t line, const std::string& field, int index);
void LogBadData(const std::string& table, uint32_t line, const std::string& field, int index);
void LogHookFailed();

}  // namespace internal

template <class Row>
class PSVReaderWriter : public internal::PSVReaderWriterBase {
public:
    using Hook = std::function<bool(const PSVHeader&)>;

    // Binds a member to the column of that name.
    template <class T>
    void AddField(const char* column, T Row::*member, uint32_t flags, T defaultValue = T{}) {
        m_fields.push_back(std::make_unique<internal::PSVField<Row, T>>(column, member, flags, std::move(defaultValue)));
    }
    void AddField(std::unique_ptr<internal::PSVFieldBase<Row>> field) { m_fields.push_back(std::move(field)); }
    void AddPostHeaderHook(Hook hook) { m_hooks.push_back(std::move(hook)); }

    // 0 when the row is complete, 1 when the line held no row, 2 on error (logged).
    int ParseRow(const char* line, Row& row) {
        const int kind = ParseLine(line);
        if (kind != 0) return kind;
        if (!RunHooks()) return 2;
        ++m_numRows;
        for (auto& field : m_fields) {
            if (field->index < 0) continue;
            const Cell& cell = m_cells[field->index];
            const PSVColumn& column = m_header.Columns()[field->index];
            if (cell.length == 0) {
                if (field->flags & PSV_FIELD_REQUIRED) {
                    internal::LogMissingData(m_name, m_lineNumber, field->name, field->index);
                    return 2;
                }
                field->SetDefault(row);
                continue;
            }
            if (!field->Parse(cell.text, cell.length, column, row)) {
                internal::LogBadData(m_name, m_lineNumber, field->name, field->index);
                return 2;
            }
        }
        return 0;
    }

    // A table with a header and no rows still gets its header checks: 1, or 2 when a hook fails.
    int Finish() { return RunHooks() ? 1 : 2; }

    uint32_t GetNumRows() const { return m_numRows; }

protected:
    bool BindColumns() override {
        for (const PSVColumn& column : m_header.Columns()) {
            for (auto& field : m_fields) {
                if (field->index >= 0 || field->name != column.name) continue;
                if (!field->AcceptsColumn(column)) {
                    internal::LogIncorrectType(m_name, column.name);
                    return false;
                }
                field->index = static_cast<int>(column.index);
                break;
            }
        }
        for (auto& field : m_fields) {
            if (field->index < 0 && (field->flags & (PSV_FIELD_REQUIRED | PSV_FIELD_COLUMN_REQUIRED))) {
                internal::LogMissingColumn(m_name, field->name);
                return false;
            }
        }
        std::stable_sort(m_fields.begin(), m_fields.end(),
                         [](const auto& a, const auto& b) { return a->index < b->index; });
        m_cells.assign(m_header.GetNumColumns(), Cell{});
        return true;
    }

private:
    bool RunHooks() {
        if (m_hooksRan) return true;
        m_hooksRan = true;
        for (auto& hook : m_hooks) {
            if (!hook(m_header)) {
                internal::LogHookFailed();
                return false;
            }
        }
        return true;
    }

    std::vector<std::unique_ptr<internal::PSVFieldBase<Row>>> m_fields;
    std::vector<Hook> m_hooks;
    bool m_hooksRan = false;
    uint32_t m_numRows = 0;
};

// A whole table in memory.
template <class Row>
class SimpleManifest : public PSVReaderWriter<Row> {
public:
    virtual ~SimpleManifest() = default;

    // Reads lines to the end of the stream; true when every line was accepted. Rows read before
    // a failed line stay in the list. A second load keeps the earlier rows and metadata.
    bool Load(std::istream& in) {
        this->m_header.Clear();
        std::string line;
        while (std::getline(in, line)) {
            if (IsBlank(line)) continue;
            Row row{};
            const int result = this->ParseRow(line.c_str(), row);
            if (result == 0) {
                m_rows.push_back(std::move(row));
            } else if (result == 2) {
                return false;
            }
        }
        return this->Finish() != 2;
    }

    std::list<Row>& Rows() { return m_rows; }
    const std::list<Row>& Rows() const { return m_rows; }

protected:
    static bool IsBlank(const std::string& line) {
        return std::all_of(line.begin(), line.end(), [](char c) { return qdl::IsSpace(c); });
    }

    std::list<Row> m_rows;
};

}  // namespace vesp
