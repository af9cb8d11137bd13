#include <gtest/gtest.h>

#include <cstring>

#include "platform/ole/objidl.h"
#include "platform/posix/seam/seam.h"

namespace {

LARGE_INTEGER Offset(LONGLONG v) {
    LARGE_INTEGER l;
    l.QuadPart = v;
    return l;
}

TEST(MemoryStream, GrowsSeeksMeasuresAndReadsBack) {
    seam::Reset();
    const long live = seam::Counter("ole.streams");
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    std::vector<BYTE> data(100000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = BYTE(i * 7);
    ASSERT_EQ(stream->Write(data.data(), 60000, nullptr), S_OK);
    ASSERT_EQ(stream->Write(data.data() + 60000, 40000, nullptr), S_OK);

    STATSTG stat;
    ASSERT_EQ(stream->Stat(&stat, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(stat.cbSize.QuadPart, 100000u);

    ULARGE_INTEGER position;
    ASSERT_EQ(stream->Seek(Offset(0), STREAM_SEEK_SET, &position), S_OK);
    EXPECT_EQ(position.QuadPart, 0u);
    std::vector<BYTE> back(100000);
    ULONG read = 0;
    ASSERT_EQ(stream->Read(back.data(), 100000, &read), S_OK);
    EXPECT_EQ(read, 100000u);
    EXPECT_EQ(back, data);
    // Past the end: a short read, still a success.
    EXPECT_EQ(stream->Read(back.data(), 10, &read), S_FALSE);
    EXPECT_EQ(read, 0u);
    EXPECT_TRUE(FAILED(stream->Seek(Offset(-1), STREAM_SEEK_SET, nullptr)));

    stream->AddRef();
    EXPECT_EQ(stream->Release(), 1u);
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_EQ(seam::Counter("ole.streams"), live);
}

TEST(MemoryStream, FailuresAreNegativeResults) {
    seam::Reset();
    IStream* stream = nullptr;
    seam::Fail("CreateStreamOnHGlobal");
    EXPECT_TRUE(FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream)));
    EXPECT_EQ(stream, nullptr);
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    for (const char* call : {"IStream::Write", "IStream::Seek", "IStream::Stat", "IStream::Read"}) seam::Fail(call);
    BYTE b[4] = {1, 2, 3, 4};
    STATSTG stat;
    EXPECT_TRUE(FAILED(stream->Write(b, 4, nullptr)));
    EXPECT_TRUE(FAILED(stream->Seek(Offset(0), STREAM_SEEK_SET, nullptr)));
    EXPECT_TRUE(FAILED(stream->Stat(&stat, STATFLAG_DEFAULT)));
    EXPECT_TRUE(FAILED(stream->Read(b, 4, nullptr)));
    stream->Release();
    seam::Reset();
}

}  // namespace
