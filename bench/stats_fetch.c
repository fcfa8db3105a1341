/* The streaming server's own answer to the statistics request GUI_ice_status
 * makes: connects to 127.0.0.1:PORT, sends the request stream_admin sends
 * (GET /admin/stats with the admin credentials of the generated icecast.xml)
 * and copies the answer to standard output. The yardstick of
 * bench/cgi_status.sh. Usage: stats_fetch PORT */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)atoi(argv[1]));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof address) != 0) return 1;
  static const char request[] =
      "GET /admin/stats HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Basic YWRtaW46cXVpbGxmZW4=\r\n\r\n";
  if (write(fd, request, sizeof request - 1) != (ssize_t)(sizeof request - 1)) return 1;
  char buffer[65536];
  ssize_t n;
  size_t total = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    fwrite(buffer, 1, (size_t)n, stdout);
    total += (size_t)n;
  }
  close(fd);
  return total > 0 ? 0 : 1;
}
