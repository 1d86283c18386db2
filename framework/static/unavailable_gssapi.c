/* GSS-API entry points that the static libcurl archive references.
 *
 * The plugin is one static executable: it loads no shared library, so
 * Kerberos (Negotiate/SPNEGO authentication in libcurl) is left out. Each
 * function fails with GSS_S_FAILURE and leaves its outputs empty; libcurl
 * then reports the transfer's authentication as failed. */
#include <stddef.h>

#pragma GCC visibility push(hidden)
#include <gssapi/gssapi.h>

/* Puts an output buffer into the GSS-API's empty form, length 0 with a NULL value, so that a
   caller who looks at the token or text despite the failure finds nothing to send or print. */
static void gss_clear(gss_buffer_t buf) {
  /* Callers may pass a null buffer; it is skipped. */
  if (buf) {
    /* Overwrites without freeing: what the buffer pointed to before stays the caller's to release. */
    buf->length = 0;
    buf->value = NULL;
  }
}

/* Defines NAME(PARAMS) failing; CLEANUP leaves its outputs empty. */
#define ORV_GSS_UNAVAILABLE(name, params, cleanup) \
  OM_uint32 KRB5_CALLCONV name params {            \
    if (minor_status) *minor_status = 0;           \
    cleanup;                                       \
    return GSS_S_FAILURE;                          \
  }

/* Name type OID 1.2.840.113554.1.2.1.4 (RFC 2744, section 4). */
static gss_OID_desc orv_nt_hostbased_service = {
    10, (void *)"\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04"};
/* The GSS-API header declares this name as a variable holding a pointer, so it needs an object
   here and not a failing function. The descriptor it points to is static and lives as long as the
   process. */
gss_OID GSS_C_NT_HOSTBASED_SERVICE = &orv_nt_hostbased_service;

/* The parameter list is passed in its own parentheses so that its commas do not split the macro's
   arguments, and it must name its first parameter minor_status, which the macro body uses.
   GSS_S_FAILURE is a routine error, so GSS_ERROR() is true for it; the minor status of 0 adds no
   mechanism detail. Here only output_token is cleared: *context keeps the caller's value, so a
   handle that starts as GSS_C_NO_CONTEXT stays that way. */
ORV_GSS_UNAVAILABLE(gss_init_sec_context,
                    (OM_uint32 * minor_status, gss_cred_id_t cred,
                     gss_ctx_id_t *context, gss_name_t target, gss_OID mech,
                     OM_uint32 req_flags, OM_uint32 time_req,
                     gss_channel_bindings_t bindings, gss_buffer_t input_token,
                     gss_OID *actual_mech, gss_buffer_t output_token,
                     OM_uint32 *ret_flags, OM_uint32 *time_rec),
                    gss_clear(output_token))

ORV_GSS_UNAVAILABLE(gss_delete_sec_context,
                    (OM_uint32 * minor_status, gss_ctx_id_t *context,
                     gss_buffer_t output_token),
                    gss_clear(output_token))

ORV_GSS_UNAVAILABLE(gss_inquire_context,
                    (OM_uint32 * minor_status, gss_ctx_id_t context,
                     gss_name_t *src_name, gss_name_t *targ_name,
                     OM_uint32 *lifetime, gss_OID *mech, OM_uint32 *ctx_flags,
                     int *locally_initiated, int *open),
                    (void)0)

ORV_GSS_UNAVAILABLE(gss_import_name,
                    (OM_uint32 * minor_status, gss_buffer_t input_name,
                     gss_OID name_type, gss_name_t *output_name),
                    if (output_name) *output_name = GSS_C_NO_NAME)

ORV_GSS_UNAVAILABLE(gss_display_name,
                    (OM_uint32 * minor_status, gss_name_t name,
                     gss_buffer_t output_name, gss_OID *name_type),
                    gss_clear(output_name))

ORV_GSS_UNAVAILABLE(gss_display_status,
                    (OM_uint32 * minor_status, OM_uint32 status_value,
                     int status_type, gss_OID mech, OM_uint32 *message_context,
                     gss_buffer_t status_string),
                    gss_clear(status_string))

ORV_GSS_UNAVAILABLE(gss_release_name,
                    (OM_uint32 * minor_status, gss_name_t *name), (void)0)

ORV_GSS_UNAVAILABLE(gss_release_buffer,
                    (OM_uint32 * minor_status, gss_buffer_t buffer), (void)0)

ORV_GSS_UNAVAILABLE(gss_wrap,
                    (OM_uint32 * minor_status, gss_ctx_id_t context,
                     int conf_req, gss_qop_t qop, gss_buffer_t input,
                     int *conf_state, gss_buffer_t output),
                    gss_clear(output))

ORV_GSS_UNAVAILABLE(gss_unwrap,
                    (OM_uint32 * minor_status, gss_ctx_id_t context,
                     gss_buffer_t input, gss_buffer_t output, int *conf_state,
                     gss_qop_t *qop),
                    gss_clear(output))

#pragma GCC visibility pop
