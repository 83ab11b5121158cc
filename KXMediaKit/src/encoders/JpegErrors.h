#pragma once

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace KXMediaKit {

/// libjpeg's errors as a jump back to the caller's setjmp, where libjpeg would end the process;
/// the message goes to the caller's log first. Warnings about data it gets past are dropped.
struct JpegErrors {
	jpeg_error_mgr base;
	std::jmp_buf jump;
	void (*log)(const char *message);

	/// Installs the manager on a compressor or decompressor about to be created. Any thread.
	jpeg_error_mgr *install(void (*logMessage)(const char *))
	{
		log = logMessage;
		jpeg_std_error(&base);
		base.error_exit = fail;
		base.output_message = [](j_common_ptr) {};
		return &base;
	}

	[[noreturn]] static void fail(j_common_ptr info)
	{
		char message[JMSG_LENGTH_MAX];
		info->err->format_message(info, message);
		auto *errors = reinterpret_cast<JpegErrors *>(info->err);
		errors->log(message);
		std::longjmp(errors->jump, 1);
	}
};

} // namespace KXMediaKit
