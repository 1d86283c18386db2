/* LDAP and RTMP entry points that the static libcurl archive references.
 *
 * libcurl's protocol table links its ldap:// and rtmp:// handlers in. The
 * plugin only speaks HTTP(S) and is one static executable that loads no
 * shared library, so LDAP and RTMP are left out: every function fails (or
 * does nothing) and libcurl reports an error for such a transfer. */
#include <stddef.h>

#pragma GCC visibility push(hidden)
#include <ldap.h>
#include <openldap.h>
#include <librtmp/rtmp.h>

/* Private to libldap; libcurl declares it itself. */
int ldap_pvt_url_scheme2proto(const char *scheme);

/* Defines NAME(PARAMS) returning FALLBACK; its arguments go unused. */
#define ORV_UNAVAILABLE(lib, ret, name, params, args, fallback) \
  ret name params { return fallback; }

#define ORV_UNAVAILABLE_VOID(lib, name, params, args) \
  void name params {}

ORV_UNAVAILABLE(ldap, int, ldap_url_parse, (const char *url, LDAPURLDesc **out),
            (url, out), LDAP_URL_ERR_PARAM)
ORV_UNAVAILABLE_VOID(ldap, ldap_free_urldesc, (LDAPURLDesc * desc), (desc))
ORV_UNAVAILABLE(ldap, int, ldap_pvt_url_scheme2proto, (const char *scheme),
            (scheme), -1)
ORV_UNAVAILABLE(ldap, int, ldap_init_fd,
            (ber_socket_t fd, int proto, const char *url, LDAP **ld),
            (fd, proto, url, ld), LDAP_NOT_SUPPORTED)
ORV_UNAVAILABLE(ldap, int, ldap_get_option, (LDAP * ld, int option, void *out),
            (ld, option, out), LDAP_OPT_ERROR)
ORV_UNAVAILABLE(ldap, int, ldap_set_option,
            (LDAP * ld, int option, const void *in), (ld, option, in),
            LDAP_OPT_ERROR)
ORV_UNAVAILABLE(ldap, int, ldap_start_tls,
            (LDAP * ld, LDAPControl **sctrls, LDAPControl **cctrls,
             int *msgid),
            (ld, sctrls, cctrls, msgid), LDAP_NOT_SUPPORTED)
ORV_UNAVAILABLE(ldap, int, ldap_sasl_bind,
            (LDAP * ld, const char *dn, const char *mech,
             struct berval *cred, LDAPControl **sctrls, LDAPControl **cctrls,
             int *msgid),
            (ld, dn, mech, cred, sctrls, cctrls, msgid), LDAP_NOT_SUPPORTED)
ORV_UNAVAILABLE(ldap, int, ldap_parse_sasl_bind_result,
            (LDAP * ld, LDAPMessage *res, struct berval **creds, int freeit),
            (ld, res, creds, freeit), LDAP_NOT_SUPPORTED)
ORV_UNAVAILABLE(ldap, int, ldap_search_ext,
            (LDAP * ld, const char *base, int scope, const char *filter,
             char **attrs, int attrsonly, LDAPControl **sctrls,
             LDAPControl **cctrls, struct timeval *timeout, int sizelimit,
             int *msgid),
            (ld, base, scope, filter, attrs, attrsonly, sctrls, cctrls,
             timeout, sizelimit, msgid),
            LDAP_NOT_SUPPORTED)
ORV_UNAVAILABLE(ldap, int, ldap_result,
            (LDAP * ld, int msgid, int all, struct timeval *timeout,
             LDAPMessage **result),
            (ld, msgid, all, timeout, result), -1)
ORV_UNAVAILABLE(ldap, int, ldap_msgtype, (LDAPMessage * msg), (msg), -1)
ORV_UNAVAILABLE(ldap, int, ldap_msgfree, (LDAPMessage * msg), (msg), -1)
ORV_UNAVAILABLE(ldap, int, ldap_parse_result,
            (LDAP * ld, LDAPMessage *res, int *err, char **matched,
             char **diag, char ***referrals, LDAPControl ***sctrls,
             int freeit),
            (ld, res, err, matched, diag, referrals, sctrls, freeit),
            LDAP_NOT_SUPPORTED)
ORV_UNAVAILABLE(ldap, int, ldap_get_dn_ber,
            (LDAP * ld, LDAPMessage *e, BerElement **ber, struct berval *dn),
            (ld, e, ber, dn), LDAP_NOT_SUPPORTED)
ORV_UNAVAILABLE(ldap, int, ldap_get_attribute_ber,
            (LDAP * ld, LDAPMessage *e, BerElement *ber,
             struct berval *attr, struct berval **vals),
            (ld, e, ber, attr, vals), LDAP_NOT_SUPPORTED)
ORV_UNAVAILABLE(ldap, int, ldap_abandon_ext,
            (LDAP * ld, int msgid, LDAPControl **sctrls,
             LDAPControl **cctrls),
            (ld, msgid, sctrls, cctrls), LDAP_NOT_SUPPORTED)
ORV_UNAVAILABLE(ldap, int, ldap_unbind_ext,
            (LDAP * ld, LDAPControl **sctrls, LDAPControl **cctrls),
            (ld, sctrls, cctrls), LDAP_NOT_SUPPORTED)
ORV_UNAVAILABLE(ldap, char *, ldap_err2string, (int err), (err),
            (char *)"LDAP library not available")
ORV_UNAVAILABLE_VOID(ldap, ldap_memfree, (void *p), (p))
ORV_UNAVAILABLE_VOID(ldap, ber_memfree, (void *p), (p))
ORV_UNAVAILABLE_VOID(ldap, ber_memvfree, (void **v), (v))
ORV_UNAVAILABLE_VOID(ldap, ber_bvfree, (struct berval * bv), (bv))
ORV_UNAVAILABLE_VOID(ldap, ber_free, (BerElement * ber, int freebuf),
                 (ber, freebuf))
ORV_UNAVAILABLE(ldap, int, ber_sockbuf_add_io,
            (Sockbuf * sb, Sockbuf_IO *io, int layer, void *arg),
            (sb, io, layer, arg), -1)

ORV_UNAVAILABLE(rtmp, RTMP *, RTMP_Alloc, (void), (), NULL)
ORV_UNAVAILABLE_VOID(rtmp, RTMP_Init, (RTMP * r), (r))
ORV_UNAVAILABLE_VOID(rtmp, RTMP_Free, (RTMP * r), (r))
ORV_UNAVAILABLE_VOID(rtmp, RTMP_Close, (RTMP * r), (r))
ORV_UNAVAILABLE_VOID(rtmp, RTMP_SetBufferMS, (RTMP * r, int ms), (r, ms))
ORV_UNAVAILABLE(rtmp, int, RTMP_SetupURL, (RTMP * r, char *url), (r, url), 0)
ORV_UNAVAILABLE(rtmp, int, RTMP_Connect1, (RTMP * r, RTMPPacket *p), (r, p), 0)
ORV_UNAVAILABLE(rtmp, int, RTMP_ConnectStream, (RTMP * r, int seek), (r, seek),
            0)
ORV_UNAVAILABLE(rtmp, int, RTMP_Read, (RTMP * r, char *buf, int size),
            (r, buf, size), -1)
ORV_UNAVAILABLE(rtmp, int, RTMP_Write, (RTMP * r, const char *buf, int size),
            (r, buf, size), -1)

#pragma GCC visibility pop
