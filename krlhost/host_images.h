// The codec's image files and the document library's names in krlhost's own terms, and the
// document chunk the files carry: krlhost names the chunk to the codec's readers and writers
// and judges what they hand back itself.
#pragma once

#include <string_view>

#include "codec/convert.h"
#include "document/document.h"
#include "host_names.h"
#include "codec/image_file.h"
#include "document/sequence.h"

namespace krlhost {


using krldoc::DecodeDocumentChunk;
using krldoc::Document;
using krldoc::DocumentChunks;
using krldoc::EncodeDocumentChunk;
using krldoc::kDocumentChunkBytes;
using krldoc::kDocumentChunkName;
using krldoc::Sequence;
using krldoc::SequenceFieldsOfRevert;

using krlcodec::CanConvertToRgba8;
using krlcodec::ChunkToWrite;
using krlcodec::Converted;
using krlcodec::ConvertToRgba8;
using krlcodec::DescribePixels;
using krlcodec::ImageFileKind;
using krlcodec::ImageKindOfName;
using krlcodec::kDocumentPixels;
using krlcodec::kHavePng;
using krlcodec::KeepsAlpha;
using krlcodec::kNoPngProblem;
using krlcodec::MakeImageWriter;
using krlcodec::OpenImageReader;
using krlcodec::PngOptions;
using krlcodec::RowReader;
using krlcodec::RowWriter;
using krlcodec::ThroughSamples;

// The private chunks krlhost asks a reader for.
inline constexpr std::string_view kDocumentChunkNames[] = {kDocumentChunkName};

} // namespace krlhost
