// The account services the front end uses: the sign-in, the access
// endpoint, the person settings, the installation id and the credential
// store.
#pragma once

#include "account/access_endpoint.h"
#include "account/installation_id.h"
#include "account/person_credential_store.h"
#include "account/person_settings.h"
#include "account/sign_in.h"
