// kx-bench-remux SRC DST: one VideoConverter conversion in process; prints the seconds from the
// call to the completion, so the program's start-up is not counted.
#include <KXBase/RunLoop.h>
#include <KXMediaKit/VideoConverter.h>

#include <chrono>
#include <cstdio>
#include <optional>

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fprintf(stderr, "usage: kx-bench-remux SRC DST\n");
		return 2;
	}
	KXMediaKit::VideoConverter converter;
	std::optional<KXMediaKit::VideoConverter::Result> result;
	const auto start = std::chrono::steady_clock::now();
	converter.convert(KXBase::URL::fileURL(argv[1]), KXBase::URL::fileURL(argv[2]),
			  [&result](KXMediaKit::VideoConverter::Result outcome) { result = std::move(outcome); });
	KXBase::RunLoop::runUntil([&] { return result.has_value(); }, 600);
	const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
	if (!result || !*result) {
		std::fprintf(stderr, "kx-bench-remux: %s\n",
			     result ? std::string(KXMediaKit::describe(result->error())).c_str() : "timed out");
		return 1;
	}
	std::printf("%.6f\n", elapsed.count());
	return 0;
}
