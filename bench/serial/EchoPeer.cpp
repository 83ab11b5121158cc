// The instant echoing device of the serial benchmark: a pseudo-terminal whose peer thread
// writes back every chunk as it arrives. It runs the client command given on its command
// line with the pty's path appended, so that the client's CPU account holds only the client.
#include <KXSimulators/PseudoTerminal.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 2) {
		std::fprintf(stderr, "usage: %s CLIENT [ARGS...]   (the pty path is appended)\n", argv[0]);
		return 2;
	}
	KXSimulators::PseudoTerminal terminal;
	terminal.setReceiveHandler([&terminal](const KXBase::Data &chunk) { terminal.write(chunk); });

	const std::string path = terminal.slavePath().string();
	std::vector<char *> command(argv + 1, argv + argc);
	command.push_back(const_cast<char *>(path.c_str()));
	command.push_back(nullptr);

	const pid_t child = ::fork();
	if (child < 0) {
		std::perror("fork");
		return 2;
	}
	if (child == 0) {
		::execvp(command[0], command.data());
		std::perror(command[0]);
		::_exit(127);
	}
	int status = 0;
	while (::waitpid(child, &status, 0) < 0) {
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
