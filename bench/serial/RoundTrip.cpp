// Request round trips through KXSerial::SerialPort: each request ("R0000" CR) is handed to the
// port's queue and ends in the response event of its descriptor; the next one is sent from that
// event, as a device driver chains its requests. One benchmark iteration is a batch of
// exchanges; the pty path is the last argument (see EchoPeer.cpp).
#include <KXSerial/SerialPort.h>

#include <KXBase/RunLoop.h>

#include "ProcessCpuTime.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace {

constexpr int exchangesPerIteration = 1000;
std::string portPath;

using namespace KXSerial;

class Chain : public SerialPortDelegate
{
public:
	explicit Chain(SerialRequestPtr request) : request_(std::move(request)) {}

	void serialPortWasOpened(SerialPort &) override { opened = true; }
	void serialPortDidEncounterError(SerialPort &, const SerialPortError &error) override
	{
		std::fprintf(stderr, "%s\n", error.message.c_str());
		failed = true;
		KXBase::RunLoop::quit();
	}
	void serialPortDidReceiveResponse(SerialPort &port, const Data &, const SerialRequestPtr &) override
	{
		if (--remaining_ > 0)
			port.send(request_);
		else
			KXBase::RunLoop::quit();
	}
	void serialPortRequestDidTimeout(SerialPort &, const SerialRequestPtr &) override
	{
		failed = true;
		KXBase::RunLoop::quit();
	}

	void run(SerialPort &port, int exchanges)
	{
		remaining_ = exchanges;
		port.send(request_);
		KXBase::RunLoop::run();
	}

	bool opened = false;
	bool failed = false;

private:
	SerialRequestPtr request_;
	int remaining_ = 0;
};

void requestRoundTrip(benchmark::State &state)
{
	auto port = SerialPort::make(portPath);
	port->setBaudRate(115200);
	port->setNumberOfStopBits(2);
	auto request = SerialRequest::make(Data::fromString("R0000\r"), {}, 1.0,
					   PacketDescriptor::withPrefix(Data::fromString("R"), Data::fromString("\r"), 16));
	auto chain = std::make_shared<Chain>(request);
	port->setDelegate(chain);
	port->open();
	if (!KXBase::RunLoop::runUntil([&] { return chain->opened || chain->failed; }, 5.0) || chain->failed) {
		state.SkipWithError("cannot open the port");
		return;
	}
	const double cpuBefore = ProcessCpuTime::seconds();
	for (auto _ : state) {
		chain->run(*port, exchangesPerIteration);
		if (chain->failed) {
			state.SkipWithError("an exchange failed");
			break;
		}
	}
	const double exchanges = double(state.iterations()) * exchangesPerIteration;
	state.SetItemsProcessed(static_cast<std::int64_t>(exchanges));
	state.counters["exchanges_per_iteration"] = exchangesPerIteration;
	state.counters["rusage_cpu_us_per_exchange"] = (ProcessCpuTime::seconds() - cpuBefore) / exchanges * 1e6;
	port->close();
}

} // namespace

BENCHMARK(requestRoundTrip)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (argc != 2) {
		std::fprintf(stderr, "usage: %s [--benchmark_...] PTY\n", argv[0]);
		return 2;
	}
	portPath = argv[1];
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
