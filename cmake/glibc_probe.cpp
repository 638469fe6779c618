// Built at configure time against a glibc install tree: links only if the tree is
// complete, and prints the version of its headers and of its libc.a, which must agree.
#include <gnu/libc-version.h>
#include <pthread.h>
#include <stdio.h>

int main() {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
    printf("%d.%d %s\n", __GLIBC__, __GLIBC_MINOR__, gnu_get_libc_version());
    return 0;
}
