/* Reads the sensor information record and runs the self-test through the exported C API, and
 * prints what came back in zvtctl's plain layout:
 *
 *   zvt_consumer SOCKET
 *
 * Exit 0 when both answers came, 1 otherwise (with one line saying which step failed). */
#include <stdint.h>
#include <stdio.h>

#include <zvte.h>

static int fail(const char *step, int status) {
    fprintf(stderr, "zvt_consumer: %s failed: %d\n", step, status);
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: zvt_consumer SOCKET\n");
        return 2;
    }
    zvte_connection *connection = zvte_connect(argv[1]);
    if (connection == NULL) return fail("zvte_connect", -1);

    zvte_sensor_info info;
    int status = zvte_get_sensor_info(connection, &info);
    if (status != 0) {
        zvte_close(connection);
        return fail("zvte_get_sensor_info", status);
    }
    printf("  hardware_id: %u\n", (unsigned)info.hardware_id);
    printf("  lot_id: \"%.*s\"\n", (int)sizeof(info.lot_id), info.lot_id);
    printf("  companion_chip_hardware_id: %u\n", (unsigned)info.companion_chip_hardware_id);
    printf("  companion_chip_lot_id: \"%.*s\"\n", (int)sizeof(info.companion_chip_lot_id),
           info.companion_chip_lot_id);

    /* The self-test's result arrives as event 6 with two words: the qualifier, then the result. */
    int32_t event = 0;
    int32_t words[2] = {0, 0};
    status = zvte_send_selftest(connection);
    if (status == 0) status = zvte_wait_event(connection, &event);
    if (status == 0 && event != ZVTE_CB_SELFTESTRESULT) status = -1;
    if (status == 0) status = zvte_get_msg(connection, words, sizeof(words));
    zvte_close(connection);
    if (status != 0) return fail("the self-test", status);
    printf("event ZVTE_CB_SELFTESTRESULT: qualifier %d, result %d\n", (int)words[0],
           (int)words[1]);
    return 0;
}
