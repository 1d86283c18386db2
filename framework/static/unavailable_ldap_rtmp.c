/* LDAP and RTMP entry points that the static libcurl archive references.
 *
 * libcurl's protocol table links its ldap:// and rtmp:// handlers in. The
 * plugin only speaks HTTP(S) and is one static executable that loads no
 * shared library, so LDAP and RTMP are left out: every function fails (or
 * does nothing) and libcurl reports an error for such a transfer. */
#include <stddef.h>

#pragma GCC visibility push(hidden)
#include <ldap.h>
#include <librtmp/rtmp.h>
#include <openldap.h>

/* Private to libldap; libcurl declares it itself. */
int ldap_pvt_url_scheme2proto(const char *scheme);

/* Defines NAME(PARAMS) returning FALLBACK, or doing nothing. */
#define ORV_UNAVAILABLE(ret, name, params, fallback) \
  ret name params { return fallback; }

/* For functions without a result, mostly the ones that free something. An empty body is enough for
   them because the functions here allocate nothing and leave their output pointers unwritten, so
   they hand out no memory to give back. The argument is not read, so null is accepted too. The
   text from ldap_err2string is a string literal, which must not be freed or changed either. */
#define ORV_UNAVAILABLE_VOID(name, params) \
  void name params {}

/* Each fallback has to be a failure in its own library's terms. LDAP calls report success as 0, so
   they return a nonzero code or -1; for ldap_result a 0 would mean a timeout and could keep a
   caller polling. RTMP_SetupURL, RTMP_Connect1 and RTMP_ConnectStream are the reverse: there 0 is
   false, and so the failure. Outputs such as *out are not written, so a caller must check the
   result before reading them. The real headers are included above, so a definition whose signature
   differs from its prototype does not compile. */
ORV_UNAVAILABLE(int, ldap_url_parse, (const char *url, LDAPURLDesc **out),
                LDAP_URL_ERR_PARAM)
ORV_UNAVAILABLE_VOID(ldap_free_urldesc, (LDAPURLDesc * desc))
ORV_UNAVAILABLE(int, ldap_pvt_url_scheme2proto, (const char *scheme), -1)
ORV_UNAVAILABLE(int, ldap_init_fd,
                (ber_socket_t fd, int proto, const char *url, LDAP **ld),
                LDAP_NOT_SUPPORTED)
ORV_UNAVAILABLE(int, ldap_get_option, (LDAP * ld, int option, void *out),
                LDAP_OPT_ERROR)
ORV_UNAVAILABLE(int, ldap_set_option, (LDAP * ld, int option, const void *in),
                LDAP_OPT_ERROR)
ORV_UNAVAILABLE(int, ldap_start_tls,
                (LDAP * ld, LDAPControl **sctrls, LDAPControl **cctrls,
                 int *msgid),
                LDAP_NOT_SUPPORTED)
ORV_UNAVAILABLE(int, ldap_sasl_bind,
                (LDAP * ld, const char *dn, const char *mech,
                 struct berval *cred, LDAPControl **sctrls,
                 LDAPControl **cctrls, int *msgid),
                LDAP_NOT_SUPPORTED)
ORV_UNAVAILABLE(int, ldap_parse_sasl_bind_result,
                (LDAP * ld, LDAPMessage *res, struct berval **creds,
                 int freeit),
                LDAP_NOT_SUPPORTED)
ORV_UNAVAILABLE(int, ldap_search_ext,
                (LDAP * ld, const char *base, int scope, const char *filter,
                 char **attrs, int attrsonly, LDAPControl **sctrls,
                 LDAPControl **cctrls, struct timeval *timeout, int sizelimit,
                 int *msgid),
                LDAP_NOT_SUPPORTED)
ORV_UNAVAILABLE(int, ldap_result,
                (LDAP * ld, int msgid, int all, struct timeval *timeout,
                 LDAPMessage **result),
                -1)
ORV_UNAVAILABLE(int, ldap_msgtype, (LDAPMessage * msg), -1)
ORV_UNAVAILABLE(int, ldap_msgfree, (LDAPMessage * msg), -1)
ORV_UNAVAILABLE(int, ldap_parse_result,
                (LDAP * ld, LDAPMessage *res, int *err, char **matched,
                 char **diag, char ***referrals, LDAPControl ***sctrls,
                 int freeit),
                LDAP_NOT_SUPPORTED)
ORV_UNAVAILABLE(int, ldap_get_dn_ber,
                (LDAP * ld, LDAPMessage *e, BerElement **ber,
                 struct berval *dn),
                LDAP_NOT_SUPPORTED)
ORV_UNAVAILABLE(int, ldap_get_attribute_ber,
                (LDAP * ld, LDAPMessage *e, BerElement *ber,
                 struct berval *attr, struct berval **vals),
                LDAP_NOT_SUPPORTED)
ORV_UNAVAILABLE(int, ldap_abandon_ext,
                (LDAP * ld, int msgid, LDAPControl **sctrls,
                 LDAPControl **cctrls),
                LDAP_NOT_SUPPORTED)
ORV_UNAVAILABLE(int, ldap_unbind_ext,
                (LDAP * ld, LDAPControl **sctrls, LDAPControl **cctrls),
                LDAP_NOT_SUPPORTED)
ORV_UNAVAILABLE(char *, ldap_err2string, (int err),
                (char *)"LDAP library not available")
ORV_UNAVAILABLE_VOID(ldap_memfree, (void *p))
ORV_UNAVAILABLE_VOID(ber_memfree, (void *p))
ORV_UNAVAILABLE_VOID(ber_memvfree, (void **v))
ORV_UNAVAILABLE_VOID(ber_bvfree, (struct berval * bv))
ORV_UNAVAILABLE_VOID(ber_free, (BerElement * ber, int freebuf))
ORV_UNAVAILABLE(int, ber_sockbuf_add_io,
                (Sockbuf * sb, Sockbuf_IO *io, int layer, void *arg), -1)

ORV_UNAVAILABLE(RTMP *, RTMP_Alloc, (void), NULL)
ORV_UNAVAILABLE_VOID(RTMP_Init, (RTMP * r))
ORV_UNAVAILABLE_VOID(RTMP_Free, (RTMP * r))
ORV_UNAVAILABLE_VOID(RTMP_Close, (RTMP * r))
ORV_UNAVAILABLE_VOID(RTMP_SetBufferMS, (RTMP * r, int ms))
ORV_UNAVAILABLE(int, RTMP_SetupURL, (RTMP * r, char *url), 0)
ORV_UNAVAILABLE(int, RTMP_Connect1, (RTMP * r, RTMPPacket *p), 0)
ORV_UNAVAILABLE(int, RTMP_ConnectStream, (RTMP * r, int seek), 0)
ORV_UNAVAILABLE(int, RTMP_Read, (RTMP * r, char *buf, int size), -1)
ORV_UNAVAILABLE(int, RTMP_Write, (RTMP * r, const char *buf, int size), -1)

#pragma GCC visibility pop
